// Files of length-framed records (formats/record_framing.h) on the run's
// units: the framing's faults become the numbered failures 24, 39 and 67.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "formats/record_framing.h"
#include "io/record_item.h"
#include "io/units.h"

namespace varnel {

// Reads the next record of `unit` into the items (connecting the unit first
// when the run never opened it).
void readRecord(int unit, RecordItems items);

// Writes the items as one record at the unit's current offset; the record is
// in the file, from one write call, when this returns.
void writeRecord(int unit, RecordItems items);
void writeRecord(UnitConnection& c, RecordItems items);

// Appends one record whose body is `n` contiguous bytes: the path of the
// conversion loop, with no item list to walk.
void writeRecordBody(UnitConnection& c, const void* body, std::size_t n);

namespace detail {

// Counts a record just framed at held + at. Only a complete record is
// counted: a signal handler that writes the held records never writes half
// of one.
inline void countHeld(UnitConnection& c, std::size_t at, std::size_t framed) {
  c.heldRecordSize = at == 0 || c.heldRecordSize == framed ? framed : 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  c.heldBytes = at + framed;
  c.offset += static_cast<std::int64_t>(framed);
}

}  // namespace detail

// The same for a body of N bytes known at compile time: a held record is
// framed straight into the unit's buffer.
template <std::size_t N>
inline void writeRecordBody(UnitConnection& c, const void* body) {
  constexpr std::size_t framed = N + 8;
  static_assert(N <= static_cast<std::size_t>(kSubrecordLimit));
  const std::size_t at = c.heldBytes;
  if (c.held != nullptr && at + framed <= c.heldCapacity) {
    frameSingleSubrecord(body, N, c.held + at);
    detail::countHeld(c, at, framed);
    return;
  }
  writeRecordBody(c, body, N);
}

// Positions the unit at its first record; the next write ends the file.
void rewind(int unit);

// Tests only: split written bodies at `limit` bytes instead of the real limit.
void setSubrecordLimitForTesting(std::int64_t limit);

}  // namespace varnel
