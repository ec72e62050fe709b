/*
 * Looks up records in a block of the file and, when the wanted one lies outside it, reads a new
 * block that starts at that record.
 */
#include "io/direct_read_ahead.h"

#include <algorithm>

#include "io/direct_file.h"

namespace varnel {

void startReadAhead(DirectReadAhead& ahead, UnitConnection& unit) {
  ahead.unit = &unit;
  // Record number 0 marks the block as empty, so the first lookup refills it.
  ahead.firstRecord = 0;
  ahead.bytesInBlock = 0;
  ahead.nextRead = kFirstReadBytes;
}

AheadRecords recordsAhead(DirectReadAhead& ahead, std::int64_t record, std::size_t n) {
  const unsigned char* p = recordBytesAhead(ahead, record, n);
  const std::int64_t length = ahead.unit->recordLength;
  // The last record counted need only hold its first n bytes: length 100, n 40 and left 250 give
  // 210 / 100 + 1 = 3.
  const std::int64_t left = static_cast<std::int64_t>(ahead.bytesInBlock) - (p - ahead.block);
  return {p, (left - static_cast<std::int64_t>(n)) / length + 1};
}

namespace detail {

const unsigned char* refillAhead(DirectReadAhead& ahead, std::int64_t record, std::size_t n) {
  ahead.firstRecord = record;
  const auto length = static_cast<std::size_t>(ahead.unit->recordLength);
  // Refills ask for 4, 16, 64, then 256 KiB, or one record if longer.
  const std::size_t room = std::min(sizeof ahead.block, std::max(ahead.nextRead, length));
  ahead.nextRead = std::min(sizeof ahead.block, 4 * ahead.nextRead);
  ahead.bytesInBlock = readFromRecord(*ahead.unit, record, n, ahead.block, room);
  return ahead.block;
}

}  // namespace detail

}  // namespace varnel
