#include "io/direct_file.h"

#include <algorithm>
#include <cstring>

#include "runtime/failure.h"
#include "io/file_io.h"

namespace varnel {

void readRecordAt(int unit, std::int64_t record, RecordItems items) {
  UnitConnection* c = findUnit(unit);
  if (c == nullptr) reportFailure(554, unit, "", 0);
  readRecordAt(*c, record, items);
}

void readRecordAt(UnitConnection& c, std::int64_t record, RecordItems items) {
  if (c.form == Form::Formatted) reportFailure(256, c.unit, c.fileName(), 0);
  if (c.access != Access::Direct) reportFailure(554, c.unit, c.fileName(), 0);
  if (record < 1) reportFailure(25, c.unit, c.fileName(), 0);

  const std::int64_t length = c.recordLength;
  TransferResult r = readFully(c.descriptor, true, (record - 1) * length, c.recordBuffer,
                               static_cast<std::size_t>(length));
  if (r.error != 0) reportFailure(39, c.unit, c.fileName(), r.error);
  if (r.bytes == 0) reportFailure(36, c.unit, c.fileName(), 0);

  const std::size_t wanted = totalLength(items);
  const std::size_t available = std::min(wanted, static_cast<std::size_t>(length));
  // A torn last record must not be completed from the previous record's bytes.
  if (r.bytes < available) reportFailure(36, c.unit, c.fileName(), 0);

  std::size_t at = 0;
  for (const RecordItem& it : items) {
    std::size_t k = std::min(it.length, available - at);
    std::memcpy(it.address, c.recordBuffer + at, k);
    at += k;
    if (at == available) break;
  }
  if (wanted > static_cast<std::size_t>(length)) reportFailure(67, c.unit, c.fileName(), 0);
}

}  // namespace varnel
