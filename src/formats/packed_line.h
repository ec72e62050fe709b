// The 32-byte record appended to the line file for each converted line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "io/record_item.h"

namespace varnel {

struct PackedLineRecord {
  std::int32_t LINEPOS;  // grid position; position 1 is the first point at or above WLBEG
  float FACTOR;
  std::int32_t CODE534;  // always 534
  float VALUE;
  float TERMA;
  float TERMB;
  float TERMC;
  float ZEROREAL;  // always 0.0
};
static_assert(sizeof(PackedLineRecord) == 32);

inline constexpr std::size_t kPackedBodyBytes = 32;

// The body as the file holds it: the eight items in order, little-endian.
void encodePackedBody(const PackedLineRecord& record, unsigned char (&body)[kPackedBodyBytes]);

// The eight items in file order, for writeRecord; they point into record.
std::array<RecordItem, 8> packedItems(const PackedLineRecord& record);

}  // namespace varnel
