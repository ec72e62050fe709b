// Files of length-framed records (formats/record_framing.h) on the run's
// units: the framing's faults become the numbered failures 24, 39 and 67.
#pragma once

#include <cstdint>

#include "io/held_output.h"
#include "formats/record_framing.h"
#include "io/record_item.h"
#include "io/units.h"

namespace varnel {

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
