// Where a file of records of one size ends when a write of them stops part
// way: the one rule by which every appended file is cut back, so that the
// next reader never meets a record cut short.
#pragma once

#include <sys/stat.h>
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

// A signal that ends the run may come while a record of `framed` bytes is
// half in an appended file at `offset` (a write cut short, before the rest
// or the cut back): cuts the file back to the record's start. A record
// wholly written stays, counted in the offset or not. Only for the signal
// handlers' closing of the units; async-signal-safe.
inline void cutRecordCutShort(int descriptor, std::int64_t offset, std::size_t framed) {
  if (framed == 0) return;
  struct stat st {};
  const std::int64_t size = ::fstat(descriptor, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  if (size > offset && size < offset + static_cast<std::int64_t>(framed))
    cutToWholeRecords(descriptor, offset, static_cast<std::size_t>(size - offset), framed);
}

}  // namespace varnel
