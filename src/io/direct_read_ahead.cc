#include "io/direct_read_ahead.h"

#include "io/direct_file.h"

namespace varnel {

void startReadAhead(DirectReadAhead& ahead, UnitConnection& unit) {
  ahead.unit = &unit;
  ahead.firstRecord = 0;
  ahead.bytesInBlock = 0;
}

namespace detail {

const unsigned char* refillAhead(DirectReadAhead& ahead, std::int64_t record, std::size_t n) {
  ahead.firstRecord = record;
  ahead.bytesInBlock = readFromRecord(*ahead.unit, record, n, ahead.block, sizeof ahead.block);
  return ahead.block;
}

}  // namespace detail

}  // namespace varnel
