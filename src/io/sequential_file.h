// Files of length-framed records (formats/record_framing.h) on the run's
// units: the framing's faults become the numbered failures 24, 39 and 67.
#pragma once

#include <unistd.h>

#include <cstdint>

#include "formats/record_framing.h"
#include "io/record_item.h"
#include "io/units.h"

namespace varnel {

// Lets an appended unformatted unit hold up to `capacity` bytes of records
// (0: nothing): its block writer (held_output.h). Called once, at start;
// stops the run with 41 when the memory cannot be obtained.
void holdOutput(UnitConnection& c, std::size_t capacity);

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

// True when records of `n` body bytes framed already may go to `c` by
// appendFramedRecord: an appended unformatted unit that holds nothing and
// has nothing to cut. Asked once for a batch of records; any other unit
// takes their bodies through writeRecordBody.
bool appendsPlainly(const UnitConnection& c, std::size_t n);

// Appends one record framed already as a single subrecord, `bytes` in all,
// to a unit that appendsPlainly: one write call, no copy, inlined into the
// caller's loop. Where the kernel clears the return predictor, every
// call level between the loop and the system call costs a mispredicted
// return per record. `bytes` is the framed size.
void finishFramedRecord(UnitConnection& c, const unsigned char* framed, std::size_t bytes, ssize_t put);
inline void appendFramedRecord(UnitConnection& c, const unsigned char* framed, std::size_t bytes) {
  c.appending = bytes;
  const ssize_t put = c.seekable ? ::pwrite(c.descriptor, framed, bytes, static_cast<off_t>(c.offset))
                                 : ::write(c.descriptor, framed, bytes);
  if (put == static_cast<ssize_t>(bytes)) {
    c.offset += static_cast<std::int64_t>(bytes);
    return;
  }
  finishFramedRecord(c, framed, bytes, put);
}

// Positions the unit at its first record; the next write ends the file.
void rewind(int unit);

// Makes the items the only record of the unit's file by a new file put in
// its place (file_replacement.h), stored when this returns; false, with
// nothing changed, where that cannot be done and the file is to be rewound
// and written over instead.
bool replaceWithRecord(int unit, RecordItems items);

// Tests only: split written bodies at `limit` bytes instead of the real limit.
void setSubrecordLimitForTesting(std::int64_t limit);

}  // namespace varnel
