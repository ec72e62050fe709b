// The framing of length-delimited records: a 4-byte little-endian length
// word before and after each body, long bodies as chains of subrecords tied
// together by the words' signs, and the one-byte end-file record. Pure
// functions over bytes: what a reader finds is returned as a FramingFault,
// which the run's sequential files turn into their numbered failures and
// the tools into their messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "formats/little_endian.h"

namespace varnel {

inline constexpr std::size_t kLengthWordBytes = 4;
// The most body bytes one subrecord carries (0x7FFFFFF7).
inline constexpr std::int64_t kSubrecordLimit = 2147483639;
// The body of an end-file record: one byte of this value.
inline constexpr unsigned char kEndFileByte = 0x1A;

// A leading word gives the body bytes of its subrecord; negative, another
// subrecord of the same record follows.
struct LeadingWord {
  std::int64_t bodyBytes = 0;
  bool continued = false;
};
LeadingWord decodeLeadingWord(const unsigned char* word);

// A trailing word gives the same body bytes; negative, its subrecord
// continues a preceding one.
struct TrailingWord {
  std::int64_t bodyBytes = 0;
  bool continuation = false;
};
TrailingWord decodeTrailingWord(const unsigned char* word);

enum class FramingFault {
  None,
  NoRecord,       // no bytes, or fewer than a length word, where a subrecord should start,
                  // or nothing at all after its leading word
  CutShort,       // the file ends inside a subrecord's body or trailing word
  EndFileRecord,  // a one-byte body 0x1A: an end-file mark
  BodyTooShort,   // the record ends before the reader has all the bytes it wants
};

// `available`: the bytes the file holds where a leading word should be.
FramingFault leadingWordFault(std::size_t available);

// After a leading word announcing `bodyBytes`: `present` bytes of the body
// and trailing word that follow are in the file; `firstByte` is the body's
// first byte when there is one.
FramingFault subrecordFault(std::int64_t bodyBytes, std::int64_t present, unsigned char firstByte);

// After a whole subrecord, while the reader still wants `stillWanted` bytes.
FramingFault chainFault(const LeadingWord& word, std::size_t stillWanted);

bool isEndFileRecord(std::int64_t bodyBytes, unsigned char firstByte);

// A file's end, read backwards: the offset of the leading word of the
// subrecord that `trailing`, the file's last 4 of `fileBytes` bytes, closes;
// -1 when no subrecord ending there fits in the file.
std::int64_t lastSubrecordStart(std::int64_t fileBytes, const TrailingWord& trailing);
// The leading word found there matches and ends its record: the file ends
// on a whole record (the subrecords before a chain's last are not looked at).
bool endsRecord(const LeadingWord& leading, const TrailingWord& trailing);

// What a body of `bodyBytes` takes in the file, split at `limit`.
std::int64_t subrecordCount(std::int64_t bodyBytes, std::int64_t limit = kSubrecordLimit);
std::size_t framedBytes(std::int64_t bodyBytes, std::int64_t limit = kSubrecordLimit);

// Frames the n body bytes into out, which takes framedBytes(n, limit).
void frameBody(const unsigned char* body, std::size_t n, unsigned char* out,
               std::int64_t limit = kSubrecordLimit);

// A body of one subrecord (n <= kSubrecordLimit), into n + 8 bytes at out.
// Inline: the conversion loop frames one line record with it per line.
inline void frameSingleSubrecord(const void* body, std::size_t n, unsigned char* out) {
  const auto word = static_cast<std::int32_t>(n);
  storeLe32(out, word);
  std::memcpy(out + kLengthWordBytes, body, n);
  storeLe32(out + kLengthWordBytes + n, word);
}

}  // namespace varnel
