// Where a file of records of one size ends when a write of them stops part
// way: the one rule by which every appended file is cut back, so that the
// next reader never meets a record cut short.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace varnel {

// The end of the whole records among the `written` bytes from `start`, each
// record `recordSize` bytes; records of mixed sizes (0) leave none whole.
inline std::int64_t wholeRecordsEnd(std::int64_t start, std::size_t written, std::size_t recordSize) {
  return start + static_cast<std::int64_t>(recordSize ? written / recordSize * recordSize : 0);
}

// Cuts the file back to that end. A failure is not reported: the caller is
// already on its way to report the write that stopped, or inside a handler.
inline void cutToWholeRecords(int descriptor, std::int64_t start, std::size_t written, std::size_t recordSize) {
  (void)::ftruncate(descriptor, static_cast<off_t>(wholeRecordsEnd(start, written, recordSize)));
}

}  // namespace varnel
