/*
 * Moves a line record between its struct and its 32-byte body by fixed offsets, four bytes an
 * item.
 */
#include "formats/packed_line.h"

#include <bit>
#include <cstddef>
#include <type_traits>

#include "formats/little_endian.h"

namespace varnel {

static_assert(std::is_standard_layout_v<PackedLineRecord>);
// Seven 4-byte members before offset 28 leave no room for gaps, and the host's byte order is the
// file's, so the struct's own bytes equal the encoded body.
static_assert(offsetof(PackedLineRecord, ZEROREAL) == 28 && std::endian::native == std::endian::little);

void encodePackedBody(const PackedLineRecord& record, unsigned char (&body)[kPackedBodyBytes]) {
  storeLe(body + 0, record.LINEPOS);
  storeLe(body + 4, record.FACTOR);
  storeLe(body + 8, record.CODE534);
  storeLe(body + 12, record.VALUE);
  storeLe(body + 16, record.TERMA);
  storeLe(body + 20, record.TERMB);
  storeLe(body + 24, record.TERMC);
  storeLe(body + 28, record.ZEROREAL);
}

// CODE534 and ZEROREAL come back as the bytes hold them, whatever their values.
PackedLineRecord decodePackedBody(const unsigned char* body) {
  return {loadLe<std::int32_t>(body + 0), loadLe<float>(body + 4),  loadLe<std::int32_t>(body + 8),
          loadLe<float>(body + 12),       loadLe<float>(body + 16), loadLe<float>(body + 20),
          loadLe<float>(body + 24),       loadLe<float>(body + 28)};
}

}  // namespace varnel
