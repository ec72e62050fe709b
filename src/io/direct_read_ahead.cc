#include "io/direct_read_ahead.h"

#include <algorithm>

#include "runtime/failure.h"
#include "io/file_io.h"

namespace varnel {

void startReadAhead(DirectReadAhead& ahead, UnitConnection& unit) {
  ahead.unit = &unit;
  ahead.firstRecord = 0;
  ahead.bytesHeld = 0;
}

namespace detail {

const unsigned char* refillAhead(DirectReadAhead& ahead, std::int64_t record, std::size_t n) {
  UnitConnection& c = *ahead.unit;
  const auto length = static_cast<std::size_t>(c.recordLength);
  if (c.form == Form::Formatted) reportFailure(256, c.unit, c.fileName(), 0);
  if (c.access != Access::Direct) reportFailure(554, c.unit, c.fileName(), 0);
  if (record < 1) reportFailure(25, c.unit, c.fileName(), 0);
  const std::size_t records = sizeof ahead.block / length;
  TransferResult r = readFully(c.descriptor, true, (record - 1) * static_cast<std::int64_t>(length),
                               ahead.block, records * length);
  if (r.error != 0) reportFailure(39, c.unit, c.fileName(), r.error);
  ahead.firstRecord = record;
  ahead.bytesHeld = r.bytes;
  // Nothing at all, or a torn record that lacks bytes the items need.
  if (r.bytes < std::min(n, length)) reportFailure(36, c.unit, c.fileName(), 0);
  if (n > length) reportFailure(67, c.unit, c.fileName(), 0);
  return ahead.block;
}

}  // namespace detail

}  // namespace varnel
