// Full-size source lists that cost a few kilobytes: record 1, a run of
// chosen records that ends with the last record, and a hole in between.
// The hole reads as KWL 0 (1 nm), below every window of the tests, so the
// start-record search walks through it as through lines below the window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/source_line.h"
#include "lib/source_generator.h"

namespace varnel::testing {

inline constexpr std::int64_t kFullListBytes = std::int64_t{NRECSRC} * 8;

// `tail` occupies the last tail.size() records. `bytes` < kFullListBytes cuts
// the file (the tail then loses its end).
void writeSparseList(const std::string& path, const SourceLineRecord& first,
                     const std::vector<SourceLineRecord>& tail,
                     std::int64_t bytes = kFullListBytes);

// The record number of tail[i].
inline std::int64_t tailRecordNumber(std::size_t tailSize, std::size_t i) {
  return NRECSRC - static_cast<std::int64_t>(tailSize) + 1 +
         static_cast<std::int64_t>(i);
}

// KWL of the smallest wavelength exponent whose wavelength is at or above wl.
std::int32_t kwlAtOrAbove(double wl);

}  // namespace varnel::testing

namespace varnel::testing {

// The record the bisection probes last when the records below `firstAtOrAbove`
// lie under WLMIN and the others at or above it: the search's start record.
std::int64_t searchStartRecord(std::int64_t firstAtOrAbove);

// Appends copies of the last tail record until the search ends on
// tail[firstAtOrAbove] itself, not on the record below it (which the run
// would then convert as well).
void padSoSearchEndsOn(std::vector<SourceLineRecord>& tail, std::size_t firstAtOrAbove);

}  // namespace varnel::testing
