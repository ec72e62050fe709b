// Files of fixed-length records addressed by number from 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/record_item.h"
#include "io/units.h"

namespace varnel {

void readRecordAt(int unit, std::int64_t record, RecordItems items);
void readRecordAt(UnitConnection& c, std::int64_t record, RecordItems items);

// The read behind both readRecordAt and the read-ahead: as many whole
// records from record `record` on as `room` bytes at `out` take (at least
// one), ending the run as a read by record number does unless they hold the
// first `wanted` bytes of that record. Returns the bytes read.
std::size_t readFromRecord(UnitConnection& c, std::int64_t record, std::size_t wanted,
                           unsigned char* out, std::size_t room);

}  // namespace varnel
