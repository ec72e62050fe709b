/*
 * Checks that a packed line record has one byte layout however it is produced: encoded as a body,
 * copied straight from memory, or stored as 64-bit words with its framing. Records are built from
 * raw bit patterns and results compared as hex text or integers, so NaN payloads and the sign of
 * zero count too. The encoded body is the reference for the other two forms.
 */
#include "formats/packed_line.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>

#include "formats/record_framing.h"
#include "support/hex.h"

namespace varnel {
namespace {

using testing::hexWords;

// Items are filled by position, so the order here must stay that of the record's fields.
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
  // Low byte comes first: 502 is 0x1f6 and gives f6010000, 534 is 0x216 and gives 16020000.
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

// The run hands the record in memory to the file as its body, and the tools
// read bodies back: both must be the encoded bytes, every bit kept.
TEST(PackedLineTest, MemoryIsTheBodyAndDecodingGivesTheRecordBack) {
  const PackedLineRecord records[] = {fromBits(-123456789, 0x1bfa2d9bu, 0x2d4f9d3eu),
                                      fromBits(7, 0x7fc00001u, 0x00000001u)};  // NaN payload, subnormal
  for (const PackedLineRecord& record : records) {
    unsigned char body[kPackedBodyBytes];
    encodePackedBody(record, body);
    unsigned char memory[kPackedBodyBytes];
    // Equality needs a record without padding between its items, on a little-endian machine.
    std::memcpy(memory, &record, sizeof memory);
    EXPECT_EQ(hexWords(memory, sizeof memory), hexWords(body, sizeof body));
    const PackedLineRecord back = decodePackedBody(body);
    unsigned char again[kPackedBodyBytes];
    encodePackedBody(back, again);
    // Encoded again rather than compared as floats, since a NaN never equals itself.
    EXPECT_EQ(hexWords(again, sizeof again), hexWords(body, sizeof body));
    EXPECT_EQ(back.LINEPOS, record.LINEPOS);
    EXPECT_EQ(back.CODE534, 534);
  }
}

// The conversion loop stores records as words: they must be the framed
// record byte for byte, with FACTOR and VALUE where the loop puts them.
TEST(PackedLineTest, WordsAreTheFramedRecord) {
  const PackedLineRecord records[] = {fromBits(502, 0x1bfa2d9bu, 0x2d4f9d3eu),
                                      fromBits(-2, 0x80000000u, 0x7fc00001u)};
  for (const PackedLineRecord& record : records) {
    unsigned char body[kPackedBodyBytes];
    encodePackedBody(record, body);
    unsigned char framed[kPackedRecordBytes];
    frameSingleSubrecord(body, sizeof body, framed);
    std::uint64_t words[kPackedRecordWords];
    framedPackedWords(record, words);
    unsigned char stored[kPackedRecordBytes];
    // Shifts take the low byte first whatever the machine's own byte order.
    for (std::size_t i = 0; i < kPackedRecordWords; ++i)
      for (std::size_t b = 0; b < 8; ++b) stored[8 * i + b] = static_cast<unsigned char>(words[i] >> (8 * b));
    EXPECT_EQ(hexWords(stored, sizeof stored), hexWords(framed, sizeof framed));
    // The cast keeps a word's low half. After the 4-byte leading word and LINEPOS, FACTOR starts
    // at byte 8, the low half of the second word.
    EXPECT_EQ(static_cast<std::uint32_t>(words[kFactorWord]), std::bit_cast<std::uint32_t>(record.FACTOR));
    EXPECT_EQ(static_cast<std::uint32_t>(words[kValueWord]), std::bit_cast<std::uint32_t>(record.VALUE));
  }
}

}  // namespace
}  // namespace varnel
