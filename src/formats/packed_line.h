// The record appended to the line file for each converted line: a 32-byte
// body of eight items, 40 bytes in the file with its two length words.
#pragma once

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

}  // namespace varnel
