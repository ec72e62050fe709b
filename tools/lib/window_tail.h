// The bytes of a line file past its control file's count against the
// records a run of that control file appends: whether they are that
// window's beginning (a run stopped part way), and what they are if not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/packed_line.h"
#include "lib/line_file.h"
#include "lib/window_records.h"

namespace varnel::toolkit {

enum class TailShape {
  WindowStart,      // the window's first records, the last perhaps cut short
  NotWindowStart,   // the bytes at `mismatchOffset` are not those of the window's record `windowRecord`
  WholeWindow,      // exactly the whole window
  WindowThenMore,   // the whole window, then more bytes
  RestartedWindow,  // the window's first records, then the window again from its start
  NoLines,          // a run of the control record appends nothing
};

struct TailMatch {
  TailShape shape = TailShape::NotWindowStart;
  std::int64_t from = 0;  // the offset the comparison began at
  std::int64_t size = 0;  // of the file
  // The stretches, in bytes and in order, that each repeat the window from
  // its first record; the first kListedRuns, and their number.
  std::vector<std::int64_t> runs;
  std::int64_t runCount = 0;
  std::int64_t windowRecords = 0;  // N, the window's records
  // NotWindowStart, and WindowThenMore followed by other bytes.
  std::int64_t mismatchOffset = -1;
  std::int64_t windowRecord = 0;   // expected there, from 1
  std::size_t mismatchByte = 0;    // the first differing byte within the record
  std::optional<PackedLineRecord> expected, found;  // when both are whole
  // The bytes from the first that differs to the end, when all are zero
  // bytes: where they begin and how many.
  std::int64_t zeroOffset = -1;
  std::int64_t zeroBytes = 0;
  static constexpr std::size_t kListedRuns = 4;
};

// Compares the bytes [from, size) of the open line file with the window,
// from its first record on, stopping at the first byte that is neither the
// window's next one nor the start of the window again. Computes in the
// run's arithmetic. `progress` (may be empty) gets the bytes compared and
// the bytes to compare.
TailMatch matchWindowTail(int fd, const std::string& path, std::int64_t size, std::int64_t from,
                          WindowRecords& window, const Progress& progress = {});

// A run of the window made on top of one that stopped part way, after which
// the count took the second run's lines: the file ends with k of the
// window's first records and then the whole window, the count reaching into
// the latter. A TailMatch from 40 (NLINES - N) of RestartedWindow with runs
// k and N, or nullopt when the file is not so.
std::optional<TailMatch> matchCountedRerun(int fd, const std::string& path, std::int64_t size,
                                           std::int32_t nlines, WindowRecords& window,
                                           const Progress& progress = {});

}  // namespace varnel::toolkit
