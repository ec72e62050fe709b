/*
 * Interprets length words, classifies what a reader finds, and builds framed bytes. Reading
 * forwards, the leading word's length goes to subrecordFault, and chainFault then tells whether
 * the record may end there. Reading backwards, the trailing word leads through lastSubrecordStart
 * to the leading word that endsRecord compares with it. No state is kept between calls.
 */
#include "formats/record_framing.h"

#include <algorithm>

namespace varnel {
namespace {

// Widened before the negation, as -2147483648 has no positive 32-bit counterpart.
std::int64_t magnitude(std::int32_t v) { return v < 0 ? -std::int64_t{v} : std::int64_t{v}; }

}  // namespace

LeadingWord decodeLeadingWord(const unsigned char* word) {
  const std::int32_t v = loadLe32(word);
  return {magnitude(v), v < 0};
}

TrailingWord decodeTrailingWord(const unsigned char* word) {
  const std::int32_t v = loadLe32(word);
  return {magnitude(v), v < 0};
}

FramingFault leadingWordFault(std::size_t available) {
  return available < kLengthWordBytes ? FramingFault::NoRecord : FramingFault::None;
}

FramingFault subrecordFault(std::int64_t bodyBytes, std::int64_t present, unsigned char firstByte) {
  // A body of 32 needs 36 bytes present, trailing word included: 0 present is NoRecord, 1 to 35
  // are CutShort.
  if (present < bodyBytes + static_cast<std::int64_t>(kLengthWordBytes))
    return present == 0 ? FramingFault::NoRecord : FramingFault::CutShort;
  if (isEndFileRecord(bodyBytes, firstByte)) return FramingFault::EndFileRecord;
  return FramingFault::None;
}

FramingFault chainFault(const LeadingWord& word, std::size_t stillWanted) {
  return stillWanted > 0 && !word.continued ? FramingFault::BodyTooShort : FramingFault::None;
}

bool isEndFileRecord(std::int64_t bodyBytes, unsigned char firstByte) {
  return bodyBytes == 1 && firstByte == kEndFileByte;
}

std::int64_t lastSubrecordStart(std::int64_t fileBytes, const TrailingWord& trailing) {
  if (trailing.bodyBytes > kSubrecordLimit) return -1;
  // A file of 80 bytes whose last word is 32 gives 80 - 32 - 8 = 40.
  const std::int64_t start = fileBytes - trailing.bodyBytes - 2 * std::int64_t{kLengthWordBytes};
  return start < 0 ? -1 : start;
}

bool endsRecord(const LeadingWord& leading, const TrailingWord& trailing) {
  // The trailing word's sign is left out of the test, since the last subrecord of a chain has it
  // negative.
  return !leading.continued && leading.bodyBytes == trailing.bodyBytes;
}

std::int64_t subrecordCount(std::int64_t bodyBytes, std::int64_t limit) {
  return bodyBytes == 0 ? 1 : (bodyBytes + limit - 1) / limit;
}

std::size_t framedBytes(std::int64_t bodyBytes, std::int64_t limit) {
  return static_cast<std::size_t>(bodyBytes + 2 * static_cast<std::int64_t>(kLengthWordBytes) *
                                                  subrecordCount(bodyBytes, limit));
}

// Ten bytes at a limit of 4 become pieces of 4, 4 and 2, with leading words -4, -4, 2 and trailing
// words 4, -4, -2. `limit` must be positive and fit a 32-bit word.
void frameBody(const unsigned char* body, std::size_t n, unsigned char* out, std::int64_t limit) {
  const std::int64_t pieces = subrecordCount(static_cast<std::int64_t>(n), limit);
  std::int64_t left = static_cast<std::int64_t>(n);
  for (std::int64_t piece = 0; piece < pieces; ++piece) {
    const std::int64_t k = std::min(left, limit);
    const auto k32 = static_cast<std::int32_t>(k);
    const bool first = piece == 0, last = piece == pieces - 1;
    storeLe32(out, last ? k32 : -k32);
    out += kLengthWordBytes;
    // memcpy must not be given a null pointer even for zero bytes, so an empty body skips it.
    if (k > 0) std::memcpy(out, body, static_cast<std::size_t>(k));
    out += k;
    body += k;
    storeLe32(out, first ? k32 : -k32);
    out += kLengthWordBytes;
    left -= k;
  }
}

}  // namespace varnel
