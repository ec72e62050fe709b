// Files of length-framed records: a 4-byte little-endian length, the body,
// the length again. Long bodies become chains of subrecords.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "io/record_item.h"
#include "io/units.h"

namespace varnel {

inline constexpr std::int64_t kSubrecordLimit = 2147483639;  // 0x7FFFFFF7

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

// The same for a body of N bytes known at compile time: a held record is
// framed straight into the unit's buffer.
template <std::size_t N>
inline void writeRecordBody(UnitConnection& c, const void* body) {
  constexpr std::size_t framed = N + 8;
  static_assert(N <= 0x7FFFFFF7);
  const std::size_t at = c.heldBytes;
  if (c.held != nullptr && at + framed <= c.heldCapacity) {
    constexpr auto n = static_cast<std::uint32_t>(N);
    const unsigned char word[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                   static_cast<unsigned char>(n >> 16),
                                   static_cast<unsigned char>(n >> 24)};
    unsigned char* p = c.held + at;
    std::memcpy(p, word, 4);
    std::memcpy(p + 4, body, N);
    std::memcpy(p + 4 + N, word, 4);
    c.heldRecordSize = at == 0 || c.heldRecordSize == framed ? framed : 0;
    // Only a complete record is counted: a handler never writes half of one.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    c.heldBytes = at + framed;
    c.offset += static_cast<std::int64_t>(framed);
    return;
  }
  writeRecordBody(c, body, N);
}

// Positions the unit at its first record; the next write ends the file.
void rewind(int unit);

// Tests only: split written bodies at `limit` bytes instead of the real limit.
void setSubrecordLimitForTesting(std::int64_t limit);

}  // namespace varnel
