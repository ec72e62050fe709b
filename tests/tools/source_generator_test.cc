/*
 * Checks the source line list generator from both sides: the library's functions called in process
 * and the generate-source program run as a child process. Most library tests write a list into a
 * scratch directory, read the bytes back and decode them into records, so the file format is
 * tested along with the values. Lists are reproducible from their options, which lets tests
 * compare two whole files or set one record computed on its own against the written file. Record
 * numbers in the options count from 1, while the decoded vectors count from 0, so record 3000 is
 * element 2999.
 */
#include "lib/source_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Splits the bytes into 8-byte records. A tail shorter than 8 bytes is dropped without notice, so
// callers check the number of records themselves.
std::vector<SourceLineRecord> recordsOf(const std::string& bytes) {
  std::vector<SourceLineRecord> out;
  // Adding to the offset, rather than subtracting 8 from the size, keeps the unsigned arithmetic
  // from wrapping when there are fewer than 8 bytes.
  for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8)
    out.push_back(decodeSourceRecord(reinterpret_cast<const unsigned char*>(bytes.data() + at)));
  return out;
}

// Writes to the same name on each call, so a second call with the same directory replaces the
// first file. The returned vector is a copy in memory and stays valid.
std::vector<SourceLineRecord> generate(const ScratchDir& dir, const SourceListOptions& o) {
  const std::string path = dir.file("list");
  writeSourceList(path, o);
  return recordsOf(readFile(path));
}

SourceListOptions shortList(std::int64_t records, std::uint64_t seed = 7) {
  SourceListOptions o;
  o.records = records;
  o.seed = seed;
  return o;
}

// Gives 1 to 4 from the two signs, with zero counted on the negative side: KVALUE -5 and KLOGF 6
// give 3 + 0 = 3, KVALUE 5 and KLOGF 0 give 1 + 1 = 2.
int isoClass(const SourceLineRecord& r) { return (r.KVALUE > 0 ? 1 : 3) + (r.KLOGF > 0 ? 0 : 1); }

TEST(SourceGenerator, SameOptionsGiveSameBytesAndSeedsDiffer) {
  ScratchDir dir;
  writeSourceList(dir.file("a"), shortList(200000, 7));
  writeSourceList(dir.file("b"), shortList(200000, 7));
  writeSourceList(dir.file("c"), shortList(200000, 8));
  const std::string a = readFile(dir.file("a"));
  EXPECT_EQ(a.size(), 200000u * 8);
  EXPECT_EQ(a, readFile(dir.file("b")));
  const std::string c = readFile(dir.file("c"));
  // The loop below takes its offsets from the size of the first file, so a shorter second file has
  // to end the test here.
  ASSERT_EQ(c.size(), a.size());
  // Another seed changes the codes of nearly every record, not just a few.
  std::size_t sameCodes = 0;
  // Bytes 4 to 7 of a record hold KVALUE and KLOGF; KWL, in the first four, is left out of the
  // comparison.
  for (std::size_t at = 4; at < a.size(); at += 8) sameCodes += a.compare(at, 4, c, at, 4) == 0;
  EXPECT_LT(sameCodes, 100u);
}

TEST(SourceGenerator, ListIsSortedAndSpansTheRange) {
  struct Case {
    std::int64_t records;
    std::int32_t first, last;
  };
  // The small cases are edge cases: a single record can show only the first end, a range of one
  // value makes all records equal, and 1000 records over the 11 values from -5 to 5 must repeat
  // some.
  const Case cases[] = {
      {1, kDefaultFirstKwl, kDefaultLastKwl},
      {2, kDefaultFirstKwl, kDefaultLastKwl},
      {3, 100, 100},
      {50000, kDefaultFirstKwl, kDefaultLastKwl},
      {50000, -2000000000, 2000000000},  // steps far above one per record
      {1000, -5, 5},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE("records " + std::to_string(c.records) + " range " + std::to_string(c.first) +
                 ".." + std::to_string(c.last));
    SourceListOptions o = shortList(c.records);
    o.firstKwl = c.first;
    o.lastKwl = c.last;
    const std::vector<SourceLineRecord> list = generate(dir, o);
    // Stops the test on a wrong count, since front() and back() need a list that is not empty.
    ASSERT_EQ(static_cast<std::int64_t>(list.size()), c.records);
    EXPECT_EQ(list.front().KWL, c.first);
    if (c.records > 1) {
      EXPECT_EQ(list.back().KWL, c.last);
    }
    std::int64_t maxStep = 0;
    for (std::size_t i = 1; i < list.size(); ++i) {
      ASSERT_LE(list[i - 1].KWL, list[i].KWL) << "record " << i + 1;
      // The subtraction is done in 64 bits because two KWL of the widest case can lie 4000000000
      // apart, more than 32 signed bits hold.
      maxStep = std::max<std::int64_t>(maxStep, std::int64_t{list[i].KWL} - list[i - 1].KWL);
    }
    // Wavelengths spread over the range instead of jumping at one place.
    if (c.records > 2) {
      // Allows twice the average step, rounded up past the integer division. For 1000 records from
      // -5 to 5 that is 2 * (10 / 999 + 1) = 2; for the widest range it is 2 * (80001 + 1) =
      // 160004.
      EXPECT_LE(maxStep, 2 * ((std::int64_t{c.last} - c.first) / (c.records - 1) + 1));
    }
    // Random access agrees with the written file.
    for (std::int64_t n : {std::int64_t{1}, (c.records + 1) / 2, c.records})
      EXPECT_EQ(generatedRecord(o, n), list[static_cast<std::size_t>(n - 1)]) << "record " << n;
  }
}

TEST(SourceGenerator, CodesCoverAllClassesAndExtremes) {
  ScratchDir dir;
  SourceListOptions o = shortList(1000000);
  const std::vector<SourceLineRecord> list = generate(dir, o);
  // Element 0 stays unused so that the class number is the index.
  int classes[5] = {};
  int kvalueZero = 0, kvalueMin = 0, klogfZero = 0, klogfMin = 0;
  for (const SourceLineRecord& r : list) {
    ++classes[isoClass(r)];
    kvalueZero += r.KVALUE == 0;
    // -32768 is the lowest 16-bit value and has no positive counterpart in 16 bits, so a reader
    // that negates codes needs to meet it.
    kvalueMin += r.KVALUE == -32768;
    klogfZero += r.KLOGF == 0;
    klogfMin += r.KLOGF == -32768;
  }
  // An even split would give 250000 records a class; the bound leaves room for chance.
  for (int iso = 1; iso <= 4; ++iso) EXPECT_GT(classes[iso], 200000) << "class " << iso;
  EXPECT_GT(kvalueZero, 0);
  EXPECT_GT(kvalueMin, 0);
  EXPECT_GT(klogfZero, 0);
  EXPECT_GT(klogfMin, 0);

  // Without KLOGF 0 only those records change, and they keep their class.
  o.zeroKlogf = false;
  const std::vector<SourceLineRecord> noZero = generate(dir, o);
  ASSERT_EQ(noZero.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].KLOGF != 0) {
      ASSERT_EQ(noZero[i], list[i]) << "record " << i + 1;
    } else {
      EXPECT_NE(noZero[i].KLOGF, 0);
      // The same class together with a KLOGF other than 0 means that the replacement is negative:
      // a positive one would move the record from class 2 to 1 or from 4 to 3.
      EXPECT_EQ(isoClass(noZero[i]), isoClass(list[i]));
    }
  }
}

TEST(SourceGenerator, PlacedRecordsKeepTheListSorted) {
  ScratchDir dir;
  const SourceListOptions plain = shortList(10000);
  const std::vector<SourceLineRecord> base = generate(dir, plain);
  SourceListOptions o = plain;
  // Record 3000 far below its neighbours, record 6000 far above them, and the
  // two ends moved outward.
  const SourceLineRecord low{base[2999].KWL - 5000, -32768, 0};
  const SourceLineRecord high{base[5999].KWL + 5000, 0, -32768};
  // Given out of record order on purpose: the order of the entries must not matter. The last one
  // also lies above lastKwl, so placed records are not bound to the range of the generated ones.
  o.placed = {{6000, high}, {3000, low}, {1, {5, 1, 1}}, {10000, {kDefaultLastKwl + 9, -1, -1}}};
  const std::vector<SourceLineRecord> list = generate(dir, o);
  ASSERT_EQ(list.size(), base.size());

  EXPECT_EQ(list[2999], low);
  EXPECT_EQ(list[5999], high);
  EXPECT_EQ(list[0], (SourceLineRecord{5, 1, 1}));
  EXPECT_EQ(list[9999], (SourceLineRecord{kDefaultLastKwl + 9, -1, -1}));
  for (std::size_t i = 1; i < list.size(); ++i) ASSERT_LE(list[i - 1].KWL, list[i].KWL) << "record " << i + 1;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i == 0 || i == 2999 || i == 5999 || i == 9999) continue;
    // Other records keep their codes, and their KWL where no clamping is needed.
    EXPECT_EQ(list[i].KVALUE, base[i].KVALUE);
    EXPECT_EQ(list[i].KLOGF, base[i].KLOGF);
    // The limits are the KWL of the nearest placed records on either side. Element 4000, for
    // example, lies between records 3000 and 6000 and is clamped to low.KWL..high.KWL.
    const std::int32_t lo = i < 2999 ? 5 : i < 5999 ? low.KWL : high.KWL;
    const std::int32_t hi = i < 2999 ? low.KWL : i < 5999 ? high.KWL : kDefaultLastKwl + 9;
    EXPECT_EQ(list[i].KWL, std::clamp(base[i].KWL, lo, hi)) << "record " << i + 1;
  }
  // The records before the low one come down to it, those after the high one up.
  EXPECT_EQ(list[2998].KWL, low.KWL);
  EXPECT_EQ(list[6000].KWL, high.KWL);
  // Computing a single record must take account of placed neighbours too, not just of an entry for
  // that record itself.
  EXPECT_EQ(generatedRecord(o, 2999).KWL, low.KWL);
}

TEST(SourceGenerator, RejectsInconsistentOptions) {
  // Starts each case from valid options for 100 records, so that the one change made is what gets
  // refused.
  auto with = [](auto change) {
    SourceListOptions o = shortList(100);
    change(o);
    return o;
  };
  // Record numbers 0 and 101 lie just outside 1 to 100. A number placed twice is refused even when
  // both entries are equal, and record 10 may not have a higher KWL than record 50.
  const SourceListOptions bad[] = {
      with([](SourceListOptions& o) { o.records = -1; }),
      with([](SourceListOptions& o) { o.lastKwl = o.firstKwl - 1; }),
      with([](SourceListOptions& o) { o.placed = {{0, {}}}; }),
      with([](SourceListOptions& o) { o.placed = {{101, {}}}; }),
      with([](SourceListOptions& o) { o.placed = {{5, {10, 0, 0}}, {5, {10, 0, 0}}}; }),
      with([](SourceListOptions& o) { o.placed = {{50, {20, 0, 0}}, {10, {21, 0, 0}}}; }),
  };
  for (const SourceListOptions& o : bad) EXPECT_THROW(validateSourceListOptions(o), std::invalid_argument);
}

TEST(SourceGenerator, ByteCountCutsOrExtendsTheFile) {
  ScratchDir dir;
  writeSourceList(dir.file("whole"), shortList(10));
  const std::string whole = readFile(dir.file("whole"));
  // Ten records take 80 bytes. The sizes give an empty file, half of the first record, a cut
  // within the tenth (9 * 8 + 4 = 76), the exact size, and 20 bytes more, which must be zero.
  for (std::int64_t bytes : {0, 4, 76, 80, 100}) {
    SourceListOptions o = shortList(10);
    o.bytes = bytes;
    writeSourceList(dir.file("cut"), o);
    const std::string cut = readFile(dir.file("cut"));
    ASSERT_EQ(static_cast<std::int64_t>(cut.size()), bytes);
    const std::size_t common = std::min(cut.size(), whole.size());
    EXPECT_EQ(cut.substr(0, common), whole.substr(0, common)) << bytes << " bytes";
    EXPECT_EQ(cut.substr(common), std::string(cut.size() - common, '\0')) << bytes << " bytes";
  }
}

TEST(SourceGenerator, ExplicitListHoldsTheRecordsAsGiven) {
  ScratchDir dir;
  // Neither sorted nor all positive: an explicit list is written without the ordering rule that
  // placed records must meet.
  const std::vector<SourceLineRecord> records = {{12429222, 1234, -15000}, {-1, -32768, 1}, {7, 0, 0}};
  writeExplicitList(dir.file("list"), records);
  const std::string bytes = readFile(dir.file("list"));
  // Little-endian fields of 4, 2 and 2 bytes: 12429222 is 0x00BDA7A6, stored as A6 A7 BD 00. The
  // length 24 is passed because the string would otherwise end at its first zero byte.
  EXPECT_EQ(bytes, std::string("\xA6\xA7\xBD\x00\xD2\x04\x68\xC5"
                               "\xFF\xFF\xFF\xFF\x00\x80\x01\x00"
                               "\x07\x00\x00\x00\x00\x00\x00\x00",
                               24));
  EXPECT_EQ(recordsOf(bytes), records);
}

TEST(GenerateSourceTool, WritesWhatTheLibraryWrites) {
  ScratchDir dir;
  SourceListOptions o = shortList(5000, 99);
  o.firstKwl = 1000;
  o.lastKwl = 90000;
  // Four bytes short of 5000 * 8 = 40000, so the last record is cut in half.
  o.bytes = 39996;
  o.placed = {{20, {1200, -5, 6}}, {4000, {80000, 7, -8}}};
  o.zeroKlogf = false;
  writeSourceList(dir.file("expected"), o);
  // The --set options come in the opposite order to o.placed above and must still give the same
  // file.
  const auto r = runTool("generate-source",
                         {"--out", dir.file("tool"), "--seed", "99", "--records", "5000", "--first-kwl",
                          "1000", "--last-kwl", "90000", "--bytes", "39996", "--set", "4000:80000:7:-8",
                          "--set", "20:1200:-5:6", "--no-zero-klogf"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(dir.file("tool")), readFile(dir.file("expected")));
}

TEST(GenerateSourceTool, ReuseKeepsAMatchingListOnly) {
  ScratchDir dir;
  const std::string list = dir.file("list");
  const std::vector<std::string> args = {"--out", list, "--records", "100", "--reuse"};
  ASSERT_EQ(runTool("generate-source", args).exitStatus, 0);
  const std::string original = readFile(list);
  std::string marked = original;
  // Flipping a byte keeps the size but makes a rewrite visible: regenerating the list would bring
  // the original byte back.
  marked[0] = static_cast<char>(marked[0] ^ 0xFF);
  varnel::testing::writeFile(list, marked);

  ASSERT_EQ(runTool("generate-source", args).exitStatus, 0);
  EXPECT_EQ(readFile(list), marked) << "same options: the file is kept";

  std::vector<std::string> otherSeed = args;
  otherSeed.insert(otherSeed.end(), {"--seed", "2"});
  ASSERT_EQ(runTool("generate-source", otherSeed).exitStatus, 0);
  // Going back to the first options is a change as well. Had either of these two runs kept the
  // file it found, the final comparison would fail.
  ASSERT_EQ(runTool("generate-source", args).exitStatus, 0);
  EXPECT_EQ(readFile(list), original) << "changed options: the file is rewritten";
}

TEST(GenerateSourceTool, UsageErrorsExitWithTwo) {
  ScratchDir dir;
  const std::string out = dir.file("list");
  // Several values sit one past a limit: 2147483648 for 32 bits, 32768 for 16 bits, record 11 of
  // 10. Others lack a part, such as --seed without a value or --set with three fields of four.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--records", "10"},
      {"--out", out, "--records", "ten"},
      {"--out", out, "--records", "-1"},
      {"--out", out, "--seed"},
      {"--out", out, "--bytes", "-3"},
      {"--out", out, "--first-kwl", "2147483648"},
      {"--out", out, "--first-kwl", "10", "--last-kwl", "9"},
      {"--out", out, "--records", "10", "--set", "3:100:1"},
      {"--out", out, "--records", "10", "--set", "3:100:1:32768"},
      {"--out", out, "--records", "10", "--set", "11:100:1:1"},
      {"--out", out, "--records", "10", "--set", "2:100:1:1", "--set", "3:99:1:1"},
      {"--out", out, "--sparse"},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const std::string& a : args) line += " " + a;
    SCOPED_TRACE("generate-source" + line);
    const auto r = runTool("generate-source", args);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err.rfind("generate-source: ", 0), 0u) << r.err;
    // The first newline is the last character, so the message is a single line. Empty output would
    // pass this check alone, as npos equals 0 - 1, but fails the prefix check before it.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    // A refused command must not create the list. All cases share this path, so a file left by one
    // would fail the later ones too.
    EXPECT_EQ(fileSize(out), -1);
  }
}

TEST(SharedSourceList, HoldsTheDocumentedEnds) {
  const std::string path = varnel::testing::sharedListPath();
  const SourceListOptions o = varnel::testing::sharedListOptions();
  const SourceLineRecord first = varnel::testing::readSourceRecord(path, 1);
  const SourceLineRecord last = varnel::testing::readSourceRecord(path, NRECSRC);
  EXPECT_EQ(first.KWL, kDefaultFirstKwl);
  EXPECT_EQ(last.KWL, kDefaultLastKwl);
  // Compares both ends and one record from within the list with records computed singly, which
  // avoids generating the whole list again.
  for (std::int64_t n : {std::int64_t{1}, std::int64_t{12345678}, std::int64_t{NRECSRC}})
    EXPECT_EQ(varnel::testing::readSourceRecord(path, n), generatedRecord(o, n)) << "record " << n;
  EXPECT_THROW(varnel::testing::readSourceRecord(path, NRECSRC + 1), std::runtime_error);
}

}  // namespace
}  // namespace varnel::toolkit
