// The record appended to the line file for each converted line: a 32-byte
// body of eight items, 40 bytes in the file with its two length words.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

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

inline constexpr std::size_t kPackedBodyBytes = 32;
// The body between its two length words (32 each), as the line file holds it.
inline constexpr std::size_t kPackedRecordBytes = kPackedBodyBytes + 8;
inline constexpr std::int32_t kCODE534 = 534;

// The run hands the record in memory to the file as the body: on this
// little-endian host the eight members, without gaps, are those bytes.
static_assert(sizeof(PackedLineRecord) == kPackedBodyBytes);

// The body as the file holds it: the eight items in order, little-endian,
// and back, bit for bit.
void encodePackedBody(const PackedLineRecord& record, unsigned char (&body)[kPackedBodyBytes]);
PackedLineRecord decodePackedBody(const unsigned char* body);  // kPackedBodyBytes bytes

// The framed record, length words included, as the five little-endian
// 64-bit words that hold its 40 bytes in order: built in registers, for a
// loop that stores many records differing in a few items. The two items a
// run of equal wavelengths varies, FACTOR and VALUE, are the low halves of
// words 1 and 2.
inline constexpr std::size_t kPackedRecordWords = kPackedRecordBytes / 8;
inline constexpr std::size_t kFactorWord = 1;
inline constexpr std::size_t kValueWord = 2;
inline void framedPackedWords(const PackedLineRecord& r, std::uint64_t (&w)[kPackedRecordWords]) {
  const auto pair = [](auto low, auto high) {
    return std::uint64_t{std::bit_cast<std::uint32_t>(low)} | std::uint64_t{std::bit_cast<std::uint32_t>(high)} << 32;
  };
  constexpr auto length = static_cast<std::int32_t>(kPackedBodyBytes);
  w[0] = pair(length, r.LINEPOS);
  w[kFactorWord] = pair(r.FACTOR, r.CODE534);
  w[kValueWord] = pair(r.VALUE, r.TERMA);
  w[3] = pair(r.TERMB, r.TERMC);
  w[4] = pair(r.ZEROREAL, length);
}

}  // namespace varnel
