// Reading a direct-access file in ascending record order through large
// blocks: one read call per block instead of one per record. Each record
// still delivers exactly the bytes the file holds, and the failures are
// those of a single read by record number.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/units.h"

namespace varnel {

inline constexpr std::size_t kReadAheadBytes = 256 * 1024;
inline constexpr std::size_t kFirstReadBytes = 4 * 1024;

struct DirectReadAhead {
  UnitConnection* unit = nullptr;
  std::int64_t firstRecord = 0;  // record number of block[0]
  std::size_t bytesInBlock = 0;  // bytes of the file in the block
  // Bytes the next refill asks for: the first reads are short and grow to
  // the whole block, so a narrow window does not copy a block it never uses.
  std::size_t nextRead = 0;
  unsigned char block[kReadAheadBytes];
};

void startReadAhead(DirectReadAhead& ahead, UnitConnection& unit);

// The first `n` bytes of record `record`, from the block (refilled when the
// record lies outside it); same failures as readRecordAt. The pointer is
// valid until the next call.
const unsigned char* recordBytesAhead(DirectReadAhead& ahead, std::int64_t record, std::size_t n);

// The records from `record` on that the block holds whole, at least one:
// `count` records of the unit's length from `bytes` (refilled as above when
// `record` lies outside the block). For a loop over the block.
struct AheadRecords {
  const unsigned char* bytes;
  std::int64_t count;
};
AheadRecords recordsAhead(DirectReadAhead& ahead, std::int64_t record, std::size_t n);

namespace detail {
const unsigned char* refillAhead(DirectReadAhead& ahead, std::int64_t record, std::size_t n);
}

inline const unsigned char* recordBytesAhead(DirectReadAhead& ahead, std::int64_t record,
                                             std::size_t n) {
  const auto length = ahead.unit->recordLength;
  const std::int64_t at = (record - ahead.firstRecord) * length;
  if (ahead.firstRecord > 0 && record >= ahead.firstRecord &&
      at + static_cast<std::int64_t>(n) <= static_cast<std::int64_t>(ahead.bytesInBlock) &&
      n <= static_cast<std::size_t>(length))
    return ahead.block + at;
  return detail::refillAhead(ahead, record, n);
}

}  // namespace varnel
