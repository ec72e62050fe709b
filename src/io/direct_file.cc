#include "io/direct_file.h"

#include <algorithm>
#include <cstring>

#include "io/unit_hint_names.h"
#include "runtime/failure.h"
#include "runtime/file_io.h"

namespace varnel {
namespace {

// Out of line: the read of every record keeps its frame small.
[[noreturn]] __attribute__((noinline)) void failBeyondEnd(const UnitConnection& c) {
  if (!hasHint(kNonexistentRecord, c.unit)) reportFailure(kNonexistentRecord, c.unit, c.fileName(), 0);
  // A list too short: the hint says what the file looks like.
  HintNames names;
  addGivenName(names, c.unit);
  addFileLooks(names, c);
  reportFailure(kNonexistentRecord, c.unit, c.fileName(), 0, names.view());
}

}  // namespace

std::size_t readFromRecord(UnitConnection& c, std::int64_t record, std::size_t wanted,
                           unsigned char* out, std::size_t room) {
  if (c.form == Form::Formatted) reportFailure(kUnformattedOnFormattedUnit, c.unit, c.fileName(), 0);
  if (c.access != Access::Direct) reportFailure(kDirectAccessInconsistent, c.unit, c.fileName(), 0);
  if (record < 1) reportFailure(kRecordNumberOutOfRange, c.unit, c.fileName(), 0);

  const auto length = static_cast<std::size_t>(c.recordLength);
  const TransferResult r =
      readFully(c.descriptor, true, (record - 1) * c.recordLength, out, room / length * length);
  if (r.error != 0) reportFailure(kReadError, c.unit, c.fileName(), r.error);
  // Nothing at all, or a torn last record that lacks bytes the items need:
  // it must not be completed from the previous record's bytes.
  if (r.bytes == 0 || r.bytes < std::min(wanted, length)) failBeyondEnd(c);
  if (wanted > length) reportFailure(kInputRequiresTooMuchData, c.unit, c.fileName(), 0);
  return r.bytes;
}

void readRecordAt(int unit, std::int64_t record, RecordItems items) {
  UnitConnection* c = findUnit(unit);
  if (c == nullptr) reportFailure(kDirectAccessInconsistent, unit, "", 0);
  readRecordAt(*c, record, items);
}

void readRecordAt(UnitConnection& c, std::int64_t record, RecordItems items) {
  const std::size_t wanted = totalLength(items);
  unsigned char bytes[UnitConnection::kMaxRecordLength];
  readFromRecord(c, record, wanted, bytes, static_cast<std::size_t>(c.recordLength));
  std::size_t at = 0;
  for (const RecordItem& it : items) {
    std::memcpy(it.address, bytes + at, it.length);
    at += it.length;
  }
}

}  // namespace varnel
