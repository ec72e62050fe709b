// Files of length-framed records: a 4-byte little-endian length, the body,
// the length again. Long bodies become chains of subrecords.
#pragma once

#include <cstdint>

#include "io/held_output.h"
#include "io/record_item.h"
#include "io/units.h"

namespace varnel {

inline constexpr std::int64_t kSubrecordLimit = 2147483639;  // 0x7FFFFFF7

// Reads the next record of `unit` into the items (connecting the unit first
// when the run never opened it).
void readRecord(int unit, RecordItems items);

// Writes the items as one record at the unit's current offset; the record is
// in the file, from one write call, when this returns, unless the unit holds
// its records (held_output.h).
void writeRecord(int unit, RecordItems items);
void writeRecord(UnitConnection& c, RecordItems items);

// Appends one record whose body is `n` contiguous bytes: the path of the
// conversion loop, with no item list to walk.
void writeRecordBody(UnitConnection& c, const void* body, std::size_t n);

// The same for a body of N bytes known at compile time: held records take
// it without a call.
template <std::size_t N>
inline void writeRecordBody(UnitConnection& c, const void* body) {
  if (!holdRecordBody<N>(c.held, c.offset, body)) writeRecordBody(c, body, N);
}

// Positions the unit at its first record; the next write ends the file.
void rewind(int unit);

// Tests only: split written bodies at `limit` bytes instead of the real limit.
void setSubrecordLimitForTesting(std::int64_t limit);

}  // namespace varnel
