// Files of fixed-length records addressed by number from 1.
#pragma once

#include <cstdint>

#include "io/record_item.h"
#include "io/units.h"

namespace varnel {

void readRecordAt(int unit, std::int64_t record, RecordItems items);
void readRecordAt(UnitConnection& c, std::int64_t record, RecordItems items);

}  // namespace varnel
