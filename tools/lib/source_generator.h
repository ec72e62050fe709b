// Synthetic source line lists: SourceLineRecords (formats/source_line.h)
// with KWL non-decreasing, generated deterministically from a seed so that
// tests can rebuild any list exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "formats/source_line.h"

namespace varnel::toolkit {

// KWL of about 300 nm and 10,000 nm: the default range of a generated list.
inline constexpr std::int32_t kDefaultFirstKwl = 11407565;
inline constexpr std::int32_t kDefaultLastKwl = 18420681;

// Bumped whenever the bytes generated for the same options change, so that a
// list kept from an earlier build is not taken for a current one.
inline constexpr int kGeneratorVersion = 1;

struct PlacedRecord {
  std::int64_t number = 0;  // from 1
  SourceLineRecord record;
};

// Record n (1-based) of a generated list:
// - KWL = first + floor(((last - first) * (n - 1) + r) / (records - 1)) with
//   r drawn from [0, last - first], and r = 0 for the first and last record,
//   so record 1 holds firstKwl, the last record lastKwl, and consecutive
//   records differ by at most twice the mean step plus one (for the default
//   full list 0 or 1: many equal KWL, as in a dense list);
// - KVALUE and KLOGF uniform over the whole 16-bit range: all four isotope
//   classes about equally often, 0 and -32768 once in about 65536 records;
// - a placed record replaces record n, and every other record's KWL is
//   clamped between the placed KWL before and after it, so the list stays
//   sorted: placed records must themselves be in KWL order.
// The draws depend only on (seed, n), not on how the list is written.
struct SourceListOptions {
  std::uint64_t seed = 1;
  std::int64_t records = NRECSRC;
  std::int64_t bytes = -1;  // >= 0: the file is cut (or zero-extended) to this size
  std::int32_t firstKwl = kDefaultFirstKwl;
  std::int32_t lastKwl = kDefaultLastKwl;
  bool zeroKlogf = true;  // false: a drawn KLOGF of 0 becomes -1 (same isotope class)
  std::vector<PlacedRecord> placed;
};

// Throws std::invalid_argument with a one-line reason.
void validateSourceListOptions(const SourceListOptions& options);

// Record n of the list the options describe, without writing anything.
SourceLineRecord generatedRecord(const SourceListOptions& options, std::int64_t number);

// Writes the whole list; throws std::invalid_argument for bad options and
// std::runtime_error when the file cannot be written. The list is written
// under a temporary name and renamed over `path` (see PendingFile): a run
// reading the old list goes on reading it, and a failure or a stopping
// signal leaves the old file and no temporary one. `beforeReplacing` (may be
// empty) runs once the new list is written, right before it is flushed and
// renamed into place, and may throw to leave the old file as it is.
void writeSourceList(const std::string& path, const SourceListOptions& options,
                     const std::function<void()>& beforeReplacing = {});

// Writes exactly the given records, in order (a hand-made list; no sorting),
// in the same way.
void writeExplicitList(const std::string& path, const std::vector<SourceLineRecord>& records);

// One line naming every option that shapes the bytes, and the generator version.
std::string sourceListStamp(const SourceListOptions& options);

}  // namespace varnel::toolkit
