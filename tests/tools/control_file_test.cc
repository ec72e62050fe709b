/*
 * Checks the control file from two sides: the make-control tool, run as a separate program, and
 * the library's writer and loader, called directly. Expected files are built by hand from raw
 * bytes and length words, so the layout is tested against fixed offsets and not only against the
 * code that writes it. Contents are mostly compared as bytes, since comparing numbers would miss a
 * changed NaN or the sign of a zero.
 */
#include "lib/control_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/run_harness.h"

namespace varnel::toolkit {
namespace {

using varnel::testing::fileSize;
using varnel::testing::readFile;
using varnel::testing::runTool;
using varnel::testing::ScratchDir;
using varnel::testing::writeFile;

// The argument's type sets the width: 0.25f gives four bytes, 500.5 gives eight.
template <typename T>
std::string bytesOf(T value) {  // the host is little-endian, as the files are
  std::string s(sizeof value, '\0');
  std::memcpy(s.data(), &value, sizeof value);
  return s;
}

// 0x0B20 is 2848. The explicit count is needed because a plain literal would end at its first zero
// byte.
const std::string kLength2848("\x20\x0B\x00\x00", 4);

std::string framed(const std::string& body) {
  const std::string n = bytesOf(static_cast<std::int32_t>(body.size()));
  return n + body + n;
}

TEST(MakeControl, PutsEachItemAtItsOffset) {
  struct Case {
    std::string assignment;
    std::size_t offset;
    std::string bytes;
  };
  // Elements of DECKJ count from 1 and take four bytes each from offset 24, so DECKJ[693] lies at
  // 24 + 4 * 692 = 2792, right before IFPRED.
  const Case cases[] = {
      {"NLINES=250", 0, std::string("\xFA\x00\x00\x00", 4)},
      {"LENGTH=-2", 4, std::string("\xFE\xFF\xFF\xFF", 4)},
      {"IFVAC=+1", 8, bytesOf<std::int32_t>(1)},
      {"IFNLTE=-2147483648", 12, std::string("\x00\x00\x00\x80", 4)},
      {"N19=2147483647", 16, bytesOf<std::int32_t>(2147483647)},
      {"TURBV=1.5", 20, std::string("\x00\x00\xC0\x3F", 4)},
      {"DECKJ[1]=-0", 24, std::string("\x00\x00\x00\x80", 4)},
      {"DECKJ[2]=0.25", 28, bytesOf(0.25f)},
      {"DECKJ[693]=2", 2792, bytesOf(2.0f)},
      {"IFPRED=7", 2796, bytesOf<std::int32_t>(7)},
      {"WLBEG=499.5", 2800, std::string("\x00\x00\x00\x00\x00\x38\x7F\x40", 8)},
      {"WLEND=500.5", 2808, bytesOf(500.5)},
      // Smallest subnormal, in hexadecimal: underflow is not an error.
      {"RESOLU=0x1p-1074", 2816, std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8)},
      {"RATIO=1.0000005", 2824, bytesOf(1.0000005)},
      {"RATIOLG=2e-6", 2832, bytesOf(2e-6)},
      // Just above the midpoint between 1 and the next float: read straight to
      // single precision it rounds up; through a double it would tie to 1.
      {"CUTOFF=1.000000059604644775390625001", 2840, std::string("\x01\x00\x80\x3F", 4)},
      {"LINOUT=5", 2844, bytesOf<std::int32_t>(5)},
  };
  ScratchDir dir;
  std::vector<std::string> args = {"--out", dir.file("control")};
  // Takes the same assignments as the command line, so the final comparison also finds bytes
  // written outside the named items.
  std::string expectedBody(kControlBodyBytes, '\0');
  for (const Case& c : cases) {
    args.push_back(c.assignment);
    expectedBody.replace(c.offset, c.bytes.size(), c.bytes);
  }
  const auto r = runTool("make-control", args);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  const std::string file = readFile(dir.file("control"));
  // The 2848 bytes of the body and a length word of four bytes at each end; the trailing word
  // therefore starts at 4 + 2848 = 2852.
  ASSERT_EQ(file.size(), 2856u);
  EXPECT_EQ(file.substr(0, 4), kLength2848);
  EXPECT_EQ(file.substr(2852), kLength2848);
  const std::string body = file.substr(4, kControlBodyBytes);
  for (const Case& c : cases)
    EXPECT_EQ(body.substr(c.offset, c.bytes.size()), c.bytes) << c.assignment;
  EXPECT_EQ(body, expectedBody) << "items not named stay zero";
}

TEST(MakeControl, LaterAssignmentWins) {
  ScratchDir dir;
  ASSERT_EQ(runTool("make-control", {"--out", dir.file("c"), "IFVAC=3", "IFVAC=1"}).exitStatus, 0);
  EXPECT_EQ(loadControlFile(dir.file("c")).record.IFVAC, 1);
}

TEST(MakeControl, UsageErrorsExitWithTwo) {
  ScratchDir dir;
  const std::string out = dir.file("control");
  // Several cases sit just past a limit: 2147483648 is one more than a 32-bit integer holds, 1e39
  // fits a double but not the single-precision TURBV, and 1e999 is too large even for a double.
  // DECKJ is tried on both sides of its range, 1 to 693.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"IFVAC=1"},
      {"--out"},
      {"--out", out, "--verbose"},
      {"--out", out, "BOGUS=1"},
      {"--out", out, "ifvac=1"},
      {"--out", out, "IFVAC"},
      {"--out", out, "IFVAC=1.5"},
      {"--out", out, "NLINES="},
      {"--out", out, "NLINES=2147483648"},
      {"--out", out, "NLINES=-2147483649"},
      {"--out", out, "WLBEG=abc"},
      {"--out", out, "WLBEG= 1"},
      {"--out", out, "WLBEG=1x"},
      {"--out", out, "WLBEG=1e999"},
      {"--out", out, "TURBV=1e39"},
      {"--out", out, "DECKJ=1"},
      {"--out", out, "DECKJ[]=1"},
      {"--out", out, "DECKJ[0]=1"},
      {"--out", out, "DECKJ[694]=1"},
      {"--out", out, "DECKJ[1]=x"},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const std::string& a : args) line += " " + a;
    SCOPED_TRACE("make-control" + line);
    const auto r = runTool("make-control", args);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err.rfind("make-control: ", 0), 0u) << r.err;
    // The first newline must be the last character, so the message is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    // The cases share this path, so a file left behind by one would fail the later ones too.
    EXPECT_EQ(fileSize(out), -1);
  }
}

TEST(ControlFile, RoundTripKeepsEveryBitPattern) {
  ControlRecord record;
  record.NLINES = 1;
  record.LENGTH = -2;
  record.IFVAC = 3;
  record.IFNLTE = 4;
  record.N19 = 5;
  record.TURBV = -0.0f;
  for (int i = 0; i < kDeckjCount; ++i) {
    // The index goes into the low bits of a quiet NaN, so every element differs and a swapped or
    // repeated one shows.
    const std::uint32_t bits = 0x7FC00000u + static_cast<std::uint32_t>(i);  // NaN payloads
    std::memcpy(&record.DECKJ[i], &bits, 4);
  }
  record.IFPRED = 6;
  record.WLBEG = 499.5;
  record.WLEND = 500.5;
  const std::uint64_t nan = 0xFFF0000000000123u;  // a signalling NaN
  // Copied as bytes because passing a signalling NaN through floating-point operations can set its
  // quiet bit and change the pattern.
  std::memcpy(&record.RESOLU, &nan, 8);
  record.RATIO = -0.0;
  record.RATIOLG = 2e-6;
  // Subnormal in single precision, so flushing small values to zero would lose it.
  record.CUTOFF = 1e-40f;
  // Written as a subtraction because 2147483648 does not fit an int, and the minus sign would
  // apply only after the literal.
  record.LINOUT = -2147483647 - 1;

  ScratchDir dir;
  writeControlFile(dir.file("c"), record);
  const std::string file = readFile(dir.file("c"));
  ASSERT_EQ(file.size(), kControlRecordBytes);
  unsigned char body[kControlBodyBytes];
  encodeControlBody(record, body);
  // First the file is compared with the encoder's bytes, then the loaded record is encoded again,
  // so a failure tells writing from reading.
  EXPECT_EQ(file, framed(std::string(reinterpret_cast<const char*>(body), sizeof body)));

  unsigned char again[kControlBodyBytes];
  encodeControlBody(loadControlFile(dir.file("c")).record, again);
  EXPECT_EQ(std::memcmp(body, again, sizeof body), 0);
}

TEST(ControlFile, ReadTakesTheFrontOfTheFirstRecord) {
  ScratchDir dir;
  ControlRecord record;
  record.NLINES = 42;
  record.LINOUT = 9;
  unsigned char body[kControlBodyBytes];
  encodeControlBody(record, body);
  const std::string plain(reinterpret_cast<const char*>(body), sizeof body);

  // The loader must accept a body of 2848 + 152 = 3000 bytes and ignore the excess, and must stop
  // after the first record when another follows.
  const std::string files[] = {
      framed(plain + std::string(152, '\x55')),  // a longer body
      framed(plain) + framed("second record"),
  };
  for (const std::string& bytes : files) {
    writeFile(dir.file("c"), bytes);
    const ControlRecord read = loadControlFile(dir.file("c")).record;
    EXPECT_EQ(read.NLINES, 42);
    EXPECT_EQ(read.LINOUT, 9);
  }
}

TEST(ControlFile, MalformedFilesThrow) {
  ScratchDir dir;
  const std::string body(kControlBodyBytes, '\0');
  // Each case breaks one thing. The short body has matching length words of 2847, so only its size
  // is wrong, and the last case has a valid record after the end-file record, which the loader
  // must not skip ahead to.
  const std::string cases[] = {
      "",
      std::string("\x20\x0B\x00", 3),
      framed(body.substr(1)),                                  // body too short
      kLength2848 + body,                                // no trailing word
      bytesOf<std::int32_t>(-2848) + body + kLength2848,  // a chained record
      bytesOf<std::int32_t>(1) + "\x1A" + bytesOf<std::int32_t>(1) + framed(body),  // end-file record
  };
  for (const std::string& bytes : cases) {
    writeFile(dir.file("c"), bytes);
    EXPECT_THROW((void)loadControlFile(dir.file("c")), std::runtime_error) << bytes.size() << " bytes";
  }
  EXPECT_THROW((void)loadControlFile(dir.file("missing")), std::runtime_error);
}

// As varnel does, the loader does not compare the trailing word with the
// leading one; it only tells what it found.
TEST(ControlFile, TrailingWordIsReportedNotCompared) {
  ScratchDir dir;
  ControlRecord record;
  record.NLINES = 42;
  unsigned char body[kControlBodyBytes];
  encodeControlBody(record, body);
  // The trailing word is 0x0B21, or 2849, one more than the leading word. The load must still
  // succeed, with the body's size taken from the leading word and the odd value reported as found.
  writeFile(dir.file("c"), kLength2848 + std::string(reinterpret_cast<const char*>(body), sizeof body) +
                               std::string("\x21\x0B\x00\x00", 4));
  const ControlFileContent c = loadControlFile(dir.file("c"));
  EXPECT_EQ(c.record.NLINES, 42);
  EXPECT_EQ(c.bodyBytes, 2848);
  EXPECT_EQ(c.trailingWord, 2849);
  EXPECT_EQ(c.bytesAfterRecord, 0);
}

}  // namespace
}  // namespace varnel::toolkit
