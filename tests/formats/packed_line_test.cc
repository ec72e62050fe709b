#include "formats/packed_line.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>

#include "support/hex.h"

namespace varnel {
namespace {

using testing::hexWords;

PackedLineRecord fromBits(std::int32_t linepos, std::uint32_t factor, std::uint32_t terma) {
  return {linepos,
          std::bit_cast<float>(factor),
          534,
          1234.0f,
          std::bit_cast<float>(terma),
          std::bit_cast<float>(0x09e43cd2u),
          std::bit_cast<float>(0x19805c0bu),
          0.0f};
}

TEST(PackedLineTest, BodyIsTheEightItemsLittleEndianInOrder) {
  struct Case {
    PackedLineRecord record;
    const char* body;
  };
  const Case cases[] = {
      {fromBits(502, 0x1bfa2d9bu, 0x2d4f9d3eu),
       "f6010000 9b2dfa1b 16020000 00409a44 3e9d4f2d d23ce409 0b5c8019 00000000"},
      {fromBits(-2, 0x00000000u, 0x7f800000u),
       "feffffff 00000000 16020000 00409a44 0000807f d23ce409 0b5c8019 00000000"},
  };
  for (const Case& c : cases) {
    unsigned char body[kPackedBodyBytes];
    encodePackedBody(c.record, body);
    EXPECT_EQ(hexWords(body, sizeof body), c.body);
  }
}

TEST(PackedLineTest, ItemsCoverTheRecordInBodyOrder) {
  const PackedLineRecord record = fromBits(-123456789, 0x1bfa2d9bu, 0x2d4f9d3eu);
  const auto items = packedItems(record);
  unsigned char joined[kPackedBodyBytes] = {};
  std::size_t at = 0;
  for (const RecordItem& it : items) {
    ASSERT_EQ(it.length, 4u);
    std::memcpy(joined + at, it.address, it.length);
    at += it.length;
  }
  ASSERT_EQ(at, kPackedBodyBytes);
  unsigned char body[kPackedBodyBytes];
  encodePackedBody(record, body);
  EXPECT_EQ(hexWords(joined, at), hexWords(body, sizeof body));
}

}  // namespace
}  // namespace varnel
