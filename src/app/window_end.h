// Where the conversion will stop, found without a word on the console: the
// run's progress line shows a total from it, and the companion tool's
// prediction its count of lines.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace varnel {

struct WindowEnd {
  bool read = true;       // false: a record it needed could not be read
  std::int64_t stop = 0;  // the first record above WLMAX; 0 when none up to NRECSRC
};

// The conversion's stop, from record `from` on: the first record whose
// wavelength, in the form the conversion compares, lies above WLMAX, where
// KWL does not decrease from `from` on. `readKwl(record)` gives KWL, or
// nothing when the record cannot be read; it may also throw. About 30
// reads; the comparisons are the run's only in its arithmetic mode.
WindowEnd findWindowEnd(const std::function<std::optional<std::int32_t>(std::int32_t)>& readKwl,
                        std::int64_t from, double WLMAX, std::int32_t IFVAC);

// The last record that the conversion will append after `from` (whose
// wavelength lies at or below WLMAX), read from the source list on
// `descriptor`. Prints nothing and never ends the run: 0 when a read fails
// or comes short.
std::int64_t lastRecordOfWindow(int descriptor, std::int64_t from, double WLMAX,
                                std::int32_t IFVAC);

}  // namespace varnel
