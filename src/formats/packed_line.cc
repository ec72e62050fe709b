#include "formats/packed_line.h"

#include <bit>

namespace varnel {
namespace {

static_assert(sizeof(float) == 4);

void putLe32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

void putLe32(unsigned char* p, std::int32_t v) { putLe32(p, static_cast<std::uint32_t>(v)); }
void putLe32(unsigned char* p, float v) { putLe32(p, std::bit_cast<std::uint32_t>(v)); }

}  // namespace

void encodePackedBody(const PackedLineRecord& record, unsigned char (&body)[kPackedBodyBytes]) {
  putLe32(body + 0, record.LINEPOS);
  putLe32(body + 4, record.FACTOR);
  putLe32(body + 8, record.CODE534);
  putLe32(body + 12, record.VALUE);
  putLe32(body + 16, record.TERMA);
  putLe32(body + 20, record.TERMB);
  putLe32(body + 24, record.TERMC);
  putLe32(body + 28, record.ZEROREAL);
}

std::array<RecordItem, 8> packedItems(const PackedLineRecord& record) {
  auto& r = const_cast<PackedLineRecord&>(record);
  return {item(r.LINEPOS), item(r.FACTOR), item(r.CODE534),  item(r.VALUE),
          item(r.TERMA),   item(r.TERMB),  item(r.TERMC),    item(r.ZEROREAL)};
}

}  // namespace varnel
