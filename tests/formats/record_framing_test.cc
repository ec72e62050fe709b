/*
 * Checks how bodies are framed as chains of subrecords between signed length words, how those
 * words are decoded, and which fault is reported for a record that ends badly. Expected bytes are
 * written out in hex, so framing and decoding are tested apart, neither relying on the other.
 */
#include "formats/record_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex.h"

namespace varnel {
namespace {

using testing::bytesFromHex;
using testing::hexWords;

// The pointer is into the string's own storage: a temporary argument lasts only to the end of the
// full expression, enough for a decoding call.
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TEST(RecordFramingTest, FramesBodiesAsSubrecordChains) {
  struct Case {
    const char* body;
    std::int64_t limit;
    const char* framed;
  };
  const Case cases[] = {
      {"", kSubrecordLimit, "00000000 00000000"},
      {"0102030405060708090a0b0c", kSubrecordLimit, "0c000000 01020304 05060708 090a0b0c 0c000000"},
      // Split at 4: the first subrecord's words are -4 and 4, the middle -4
      // and -4, the last 2 and -2.
      {"0102030405060708090a", 4,
       "fcffffff 01020304 04000000 fcffffff 05060708 fcffffff 02000000 090afeff ffff"},
      {"01020304", 4, "04000000 01020304 04000000"},
  };
  for (const Case& c : cases) {
    const std::string body = bytesFromHex(c.body);
    // The buffer must have its full size before frameBody writes through the bare pointer; 10
    // bytes split at 4 need 10 + 3 * 8 = 34.
    std::vector<unsigned char> out(framedBytes(static_cast<std::int64_t>(body.size()), c.limit));
    frameBody(bytes(body), body.size(), out.data(), c.limit);
    EXPECT_EQ(hexWords(out.data(), out.size()), c.framed) << c.body;
  }
}

TEST(RecordFramingTest, WordsCarryTheChainInTheirSigns) {
  const LeadingWord last = decodeLeadingWord(bytes(bytesFromHex("0c000000")));
  const LeadingWord more = decodeLeadingWord(bytes(bytesFromHex("f4ffffff")));
  // This is -2147483648, whose magnitude does not fit in 32 signed bits, so the length must be
  // widened before it is negated.
  const LeadingWord smallest = decodeLeadingWord(bytes(bytesFromHex("00000080")));
  EXPECT_EQ(last.bodyBytes, 12);
  EXPECT_FALSE(last.continued);
  EXPECT_EQ(more.bodyBytes, 12);
  EXPECT_TRUE(more.continued);
  EXPECT_EQ(smallest.bodyBytes, 2147483648);
  const TrailingWord continuation = decodeTrailingWord(bytes(bytesFromHex("fcffffff")));
  EXPECT_EQ(continuation.bodyBytes, 4);
  EXPECT_TRUE(continuation.continuation);
}

TEST(RecordFramingTest, FaultsOfARecordThatEndsBadly) {
  EXPECT_EQ(leadingWordFault(0), FramingFault::NoRecord);
  EXPECT_EQ(leadingWordFault(3), FramingFault::NoRecord);
  EXPECT_EQ(leadingWordFault(4), FramingFault::None);
  struct Case {
    std::int64_t bodyBytes, present;
    unsigned char first;
    FramingFault fault;
  };
  // The bytes present include the 4-byte trailing word: a body of 12 needs 16, and 15 is cut
  // short. 0x1A marks an end-file record only when the body is one byte long.
  const Case cases[] = {
      {12, 16, 0, FramingFault::None},         {12, 0, 0, FramingFault::NoRecord},
      {12, 5, 0, FramingFault::CutShort},      {12, 15, 0, FramingFault::CutShort},
      {1, 5, 0x1A, FramingFault::EndFileRecord}, {1, 5, 0x1B, FramingFault::None},
      {2, 6, 0x1A, FramingFault::None},        {0, 4, 0, FramingFault::None},
  };
  for (const Case& c : cases)
    EXPECT_EQ(subrecordFault(c.bodyBytes, c.present, c.first), c.fault) << c.bodyBytes << " " << c.present;
  // The length is 100 in all three checks, so the flag and the second argument decide.
  EXPECT_EQ(chainFault({100, false}, 1), FramingFault::BodyTooShort);
  EXPECT_EQ(chainFault({100, true}, 1), FramingFault::None);
  EXPECT_EQ(chainFault({100, false}, 0), FramingFault::None);
}

}  // namespace
}  // namespace varnel
