// Whole runs of the real binary that end normally.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "formats/source_line.h"
#include "support/hex.h"
#include "support/run_fixtures.h"

namespace varnel::testing {
namespace {

const SourceLineRecord kWorked{kWorkedKWL, kWorkedKVALUE, kWorkedKLOGF};
// Serves as record 1 of the sparse lists. It prints as 299.9996 in vacuum, and the run's ceiling
// WLMAX is WLEND plus 1 nm, so a window ending at 200 has its ceiling at 201 and is already passed
// by this record.
const SourceLineRecord kNear300nm{11407565, 5, 5};

// WLEND 499.5 puts WLMAX at 500.5. The worked line at 500.0007 is below it and gets appended,
// while the next record at 502.7025 is above it and ends the run. In air the two values shift to
// 499.8612 and 502.5623, so the same record stops the run.
TEST(RunTest, WorkedLineIsAppendedByteForByteInVacuumAndAir) {
  struct Case {
    std::int32_t ifvac;
    const char* bytes;
    // The console's wavelengths: record 1, the last record, the worked line
    // and the record that stops the run.
    const char *first, *last, *worked, *stop;
  };
  const Case cases[] = {
      {1, kWorkedLineVacuum, "    299.9996", "   9999.9783", "    500.0007", "    502.7025"},
      {0, kWorkedLineAir, "    299.9121", "   9997.2527", "    499.8612", "    502.5623"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ifvac);
    RunFiles f;
    // The worked record opens the tail; the next one lies above WLMAX.
    std::vector<SourceLineRecord> tail = {kWorked, {12440000, 1, 1}, {18420681, 2, 2}};
    // Padding may change the tail, and a tail record's number depends on the tail's size. It
    // therefore has to come before both writeSparseList and tailRecordNumber, or the expected
    // search lines would describe another list.
    padSoSearchEndsOn(tail, 0);
    writeSparseList(f.list, kNear300nm, tail);
    writeFile(f.lines, framedRecord("previous-lines"));
    ControlRecord control = controlFor(499.5, 499.5, c.ifvac);
    control.NLINES = 748;
    f.writeControl(control);
    const std::string controlBefore = readFile(f.control);

    RunResult r = runVarnel(f.dir);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(hexWords(readFile(f.lines)), hexWords(framedRecord("previous-lines") + bytesFromHex(c.bytes)));
    // The expectation starts from the bytes saved before the run, with NLINES at 748 + 1 = 749 and
    // LINOUT at -7. A change in some other field of the record would fail here too.
    EXPECT_EQ(readFile(f.control), rewrittenControl(controlBefore, 749, -7));

    // The expected console report is built in print order: first and last record, the search
    // steps, the first converted wavelength, the number of lines appended, the wavelength that
    // stopped the run, and the running total.
    std::vector<std::string> expected = {std::string(" FIRST LINE IS        1   WL") + c.first,
                                         std::string(" LAST LINE IS  65912356   WL") + c.last};
    for (const std::string& s :
         expectedSearchLines(static_cast<std::int32_t>(tailRecordNumber(tail.size(), 0))))
      expected.push_back(s);
    expected.push_back(c.worked);
    expected.push_back("         1 IS LAST LINE");
    expected.push_back(c.stop);
    expected.push_back("       749 LINES WRITTEN ON TAPE 12");
    EXPECT_EQ(linesOf(r.out), expected);
    EXPECT_EQ(r.out.back(), '\n');
  }
}

// Neither window needs a search, so the report has no search lines. The second case is one line
// longer because the last record is read and reported as well.
TEST(RunTest, WindowOutsideTheListAppendsNothingAndStillRewritesTheControlRecord) {
  struct Case {
    const char* what;
    double wlbeg, wlend;
    std::size_t consoleLines;
  };
  const Case cases[] = {
      {"above: only record 1 is read", 100.0, 200.0, 4},
      {"below: record 1 and the last are read", 20000.0, 20001.0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunFiles f;
    writeSparseList(f.list, kNear300nm, {{18420681, 1, 1}});
    writeFile(f.lines, framedRecord("kept"));
    ControlRecord control = controlFor(c.wlbeg, c.wlend, 1);
    control.NLINES = 250;
    f.writeControl(control);
    const std::string before = readFile(f.control);
    RunResult r = runVarnel(f.dir);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    std::vector<std::string> out = linesOf(r.out);
    // Fatal on a mismatch, because the checks below index back from the end of the report and
    // would go out of range on a short one.
    ASSERT_EQ(out.size(), c.consoleLines);
    EXPECT_EQ(out[out.size() - 3], "         0 IS LAST LINE");
    EXPECT_EQ(out.back(), "       250 LINES WRITTEN ON TAPE 12");
    EXPECT_EQ(readFile(f.lines), framedRecord("kept"));
    EXPECT_EQ(readFile(f.control), rewrittenControl(before, 250, -7));
  }
  // Above the list, the last record is never read: a list of one record will do.
  RunFiles f;
  // Eight bytes are exactly one source record. Reading the last record at its usual number,
  // 65912356, would fail on this file, so exit status 0 shows that the run ended after record 1.
  writeSparseList(f.list, kNear300nm, {}, 8);
  f.writeControl(controlFor(100.0, 200.0, 0));
  EXPECT_EQ(runVarnel(f.dir).exitStatus, 0);
}

TEST(RunTest, StopTestWritesARecordExactlyAtWlmaxAndStopsAboveIt) {
  RunFiles f;
  const double atMax = sourceWavelength(12429300);
  const double wlend = atMax - 1.0;
  // Subtracting 1 and adding it back need not return the same double. The test is about equality
  // with WLMAX, so it must not go on if rounding moved the ceiling off the second record's
  // wavelength.
  ASSERT_EQ(wlend + 1.0, atMax);
  std::vector<SourceLineRecord> tail = {
      {12429200, 1, 1}, {12429300, 2, 2}, {12429301, 3, 3}, {18420681, 4, 4}};
  padSoSearchEndsOn(tail, 0);
  writeSparseList(f.list, kNear300nm, tail);
  f.writeControl(controlFor(wlend - 0.5, wlend, 1));
  RunResult r = runVarnel(f.dir);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // An appended line is a 32-byte body between two 4-byte length words, 40 bytes in all. Two lines
  // mean that the record exactly at WLMAX was written and KWL 12429301, one step higher, was not.
  EXPECT_EQ(fileSize(f.lines), 2 * 40);
  const std::vector<std::string> out = linesOf(r.out);
  EXPECT_EQ(out[out.size() - 2], "    500.0204");  // KWL 12429301
}

TEST(RunTest, SearchEndingBelowTheFloorConvertsThatRecordToo) {
  RunFiles f;
  std::vector<SourceLineRecord> tail = {kWorked, {12440000, 1, 1}, {18420681, 2, 2}};
  // Without padding, this list makes the search end on the record below the
  // worked line: a hole record of KWL 0, exactly 1 nm.
  const std::int64_t worked = tailRecordNumber(tail.size(), 0);
  // Guards the premise of the test: if the list's layout or the search changed so that it ended on
  // the worked line itself, the hole record would no longer be covered.
  ASSERT_EQ(searchStartRecord(worked), worked - 1);
  writeSparseList(f.list, kNear300nm, tail);
  f.writeControl(controlFor(499.5, 499.5, 1));
  RunResult r = runVarnel(f.dir);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // The hole record and the worked line are both converted. The search result is taken as the
  // starting point without another check against the lower end of the window.
  EXPECT_EQ(fileSize(f.lines), 2 * 40);
  std::vector<std::string> out = linesOf(r.out);
  EXPECT_EQ(out[out.size() - 4], "      1.0000");
  EXPECT_EQ(out[out.size() - 3], "         2 IS LAST LINE");
}

// The window lies in the gap between two records. Its middle is about 501.2 nm, so WLMAX is about
// 502.2, and the record the search ends on, at about 502.45, stops the run before anything is
// converted.
TEST(RunTest, NarrowWindowWithoutLinesPrintsNoFirstLineWavelength) {
  RunFiles f;
  std::vector<SourceLineRecord> tail = {{12429000, 1, 1}, {12439000, 2, 2}, {18420681, 3, 3}};
  padSoSearchEndsOn(tail, 1);
  writeSparseList(f.list, kNear300nm, tail);
  const double gapMiddle = sourceWavelength(12434000);
  f.writeControl(controlFor(gapMiddle, gapMiddle, 1));
  RunResult r = runVarnel(f.dir);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  std::vector<std::string> out = linesOf(r.out);
  // The first-line and last-line reports are adjacent here. In a run that converts something, the
  // wavelength of the first converted record stands between them.
  EXPECT_EQ(out[out.size() - 4],
            i10(static_cast<std::int32_t>(tailRecordNumber(tail.size(), 1))) + " IS FIRST LINE");
  EXPECT_EQ(out[out.size() - 3], "         0 IS LAST LINE");
  EXPECT_EQ(fileSize(f.lines), 0);
}

// WLMAX is 20001 nm, above everything in the list, so no record stops the run and it has to end by
// record count after the last one.
TEST(RunTest, WindowPastTheEndConvertsThroughTheLastRecord) {
  RunFiles f;
  std::vector<SourceLineRecord> tail;
  for (std::int32_t i = 0; i < 50; ++i) tail.push_back({12429000 + 10 * i, 1, 1});
  padSoSearchEndsOn(tail, 0);
  writeSparseList(f.list, kNear300nm, tail);
  f.writeControl(controlFor(400.0, 20000.0, 1));
  RunResult r = runVarnel(f.dir);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const auto n = static_cast<std::int32_t>(tail.size());
  EXPECT_EQ(fileSize(f.lines), n * 40);
  std::vector<std::string> out = linesOf(r.out);
  EXPECT_EQ(out[out.size() - 3], "        50 IS LAST LINE");
  ASSERT_EQ(tail.back().KWL, 12429490);
  // With no stopping record, this place in the report holds the wavelength of the last record
  // converted, KWL 12429490.
  EXPECT_EQ(out[out.size() - 2], "    500.0677");
}

TEST(RunTest, WindowBelowTheListStartStartsAtRecordTwo) {
  RunFiles f;
  f.useSharedList();
  f.writeControl(controlFor(250.0, 299.3, 1));  // WLMAX 300.3 nm, inside the list's start
  RunResult r = runVarnel(f.dir);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  std::vector<std::string> out = linesOf(r.out);
  // The first search step covers the whole list, and its middle number is the truncated mean of
  // the outer two: (1 + 65912356) / 2 = 32956178.
  EXPECT_EQ(out[2], "         1  32956178  65912356");
  EXPECT_TRUE(std::find(out.begin(), out.end(), "         1         2         2") != out.end());
  EXPECT_TRUE(std::find(out.begin(), out.end(), "         2 IS FIRST LINE") != out.end());

  // Every record from 2 up to the last at or below WLMAX, none other.
  const std::string list = sharedListPath();
  std::int64_t expected = 0;
  // KWL 11409566 is 300.29999 nm, the next 300.30003 nm.
  while (readSourceRecord(list, 2 + expected).KWL <= 11409566) ++expected;
  EXPECT_EQ(fileSize(f.lines), 40 * expected);
  EXPECT_EQ(out[out.size() - 3], i10(static_cast<std::int32_t>(expected)) + " IS LAST LINE");
}

// The control file carries state from one run to the next: the second run starts from the NLINES
// and LINOUT that the first one left. The total goes from 1000 to 1000 + n and then to 1000 + 2n.
TEST(RunTest, SecondRunAppendsTheWindowAgainAndCountsItTwice) {
  RunFiles f;
  f.useSharedList();
  ControlRecord control = controlFor(500.0, 500.2, 0);
  control.NLINES = 1000;
  control.LINOUT = 5;
  f.writeControl(control);
  RunResult first = runVarnel(f.dir);
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  const std::string once = readFile(f.lines);
  // Without this, two runs that append nothing would satisfy the comparison of once + once.
  ASSERT_GT(once.size(), 0u);
  const auto n = static_cast<std::int32_t>(once.size() / 40);
  RunResult second = runVarnel(f.dir);
  ASSERT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_EQ(readFile(f.lines), once + once);
  // The same console report but for the running total.
  std::vector<std::string> a = linesOf(first.out), b = linesOf(second.out);
  ASSERT_EQ(a.size(), b.size());
  a.pop_back();
  b.pop_back();
  EXPECT_EQ(a, b);
  ControlRecord after = toolkit::loadControlFile(f.control).record;
  EXPECT_EQ(after.NLINES, 1000 + 2 * n);
  // The first run turns 5 into -5, and the second must leave -5 alone. A plain change of sign
  // would bring back 5.
  EXPECT_EQ(after.LINOUT, -5);
  EXPECT_EQ(linesOf(second.out).back(), i10(1000 + 2 * n) + " LINES WRITTEN ON TAPE 12");
}

// Each case appends one line, so NLINES rises by 1. INT_MIN has no positive counterpart in 32 bits
// and must come through unchanged.
TEST(RunTest, LinoutBecomesNonPositiveAndNlinesWraps) {
  struct Case {
    std::int32_t linout, expectedLinout, nlines, expectedNlines;
  };
  const Case cases[] = {
      {5, -5, 0, 1},
      {-5, -5, 0, 1},
      {0, 0, 0, 1},
      {INT_MIN, INT_MIN, 0, 1},
      {1, -1, INT_MAX, INT_MIN},  // the count wraps as 32-bit two's complement
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linout);
    RunFiles f;
    std::vector<SourceLineRecord> tail = {kWorked, {12440000, 1, 1}, {18420681, 2, 2}};
    padSoSearchEndsOn(tail, 0);
    writeSparseList(f.list, kNear300nm, tail);
    ControlRecord control = controlFor(499.5, 499.5, 1);
    control.LINOUT = c.linout;
    control.NLINES = c.nlines;
    f.writeControl(control);
    RunResult r = runVarnel(f.dir);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    ControlRecord after = toolkit::loadControlFile(f.control).record;
    EXPECT_EQ(after.LINOUT, c.expectedLinout);
    EXPECT_EQ(after.NLINES, c.expectedNlines);
  }
}

TEST(RunTest, ControlRecordKeepsEveryOtherBitAndLosesWhatFollowedIt) {
  RunFiles f;
  writeSparseList(f.list, kNear300nm, {{18420681, 1, 1}});
  ControlRecord control = controlFor(100.0, 200.0, 3);
  // NaN patterns are copied in as bytes, since passing a signaling NaN such as 0x7FA12345 through
  // a floating-point assignment may set its quiet bit. The negative zeros below likewise compare
  // equal to zero, so only a byte comparison can tell that they survived.
  const std::uint32_t payloadNan = 0x7FA12345u, negativeNan = 0xFFC00001u;
  std::memcpy(&control.DECKJ[0], &payloadNan, 4);
  std::memcpy(&control.CUTOFF, &negativeNan, 4);
  control.TURBV = -0.0f;
  control.RESOLU = -0.0;
  const std::uint64_t nanDouble = 0x7FF0000000000ABCull;
  std::memcpy(&control.RATIO, &nanDouble, 8);
  // Starts at 1 to keep the NaN already placed in element 0.
  for (int i = 1; i < kDeckjCount; ++i) control.DECKJ[i] = static_cast<float>(i) * 0.5f;
  control.LENGTH = -3;
  control.IFPRED = 77;
  f.writeControl(control);
  // A longer body and a second record after it.
  std::string record = readFile(f.control);
  // Eight bytes go in between the body and its closing length word. Both length words must then
  // say 2848 + 8 = 2856, or the frame would be inconsistent.
  std::string longer = record.substr(0, 4 + 2848) + "EXTRA!!!" + record.substr(4 + 2848);
  const std::int32_t n = 2856;
  std::memcpy(&longer[0], &n, 4);
  std::memcpy(&longer[longer.size() - 4], &n, 4);
  writeFile(f.control, longer + record);

  RunResult r = runVarnel(f.dir);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // The expected bytes come from the original record, so both the extra eight bytes and the second
  // record must be gone. The file size of 2856 is 4 + 2848 + 4, and matches the longer body's
  // length only by coincidence.
  EXPECT_EQ(readFile(f.control), rewrittenControl(record, 0, -7));
  EXPECT_EQ(fileSize(f.control), 2856);
}

TEST(RunTest, ChainedControlRecordIsReadAsOne) {
  RunFiles f;
  writeSparseList(f.list, kNear300nm, {{18420681, 1, 1}});
  ControlRecord control = controlFor(100.0, 200.0, 1);
  control.NLINES = 42;
  f.writeControl(control);
  const std::string record = readFile(f.control);
  const std::string body = record.substr(4, 2848);
  // One record split into two pieces of 1000 + 1848 = 2848 bytes. A negative leading length says
  // that another piece follows, and a negative trailing length says that one came before. The
  // rewrite joins them in a single plain frame.
  writeFile(f.control, word(-1000) + body.substr(0, 1000) + word(1000) + word(1848) +
                           body.substr(1000) + word(-1848));
  RunResult r = runVarnel(f.dir);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(readFile(f.control), rewrittenControl(record, 42, -7));
}

TEST(RunTest, FilesAreFoundThroughFortVariables) {
  RunFiles f;
  const std::string sub = f.dir.file("data");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  std::vector<SourceLineRecord> tail = {kWorked, {12440000, 1, 1}, {18420681, 2, 2}};
  padSoSearchEndsOn(tail, 0);
  writeSparseList(sub + "/src.bin", kNear300nm, tail);
  writeFile(sub + "/lines.bin", "");
  writeFile(sub + "/spare.bin", "");
  toolkit::writeControlFile(sub + "/control.bin", controlFor(499.5, 499.5, 1));
  // Covers the forms a name may take: relative to the run's directory, absolute, with surrounding
  // blanks, and with "~/" taken from HOME, which points at the subdirectory here.
  RunResult r = runVarnel(f.dir, {{"FORT11", "  data/src.bin "},
                                  {"FORT12", sub + "/lines.bin"},
                                  {"FORT14", "~/spare.bin"},
                                  {"HOME", sub},
                                  {"FORT93", "data/control.bin"}});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(fileSize(sub + "/lines.bin"), 40);
  EXPECT_EQ(fileSize(sub + "/spare.bin"), 0);
}

}  // namespace
}  // namespace varnel::testing

namespace varnel::testing {
namespace {

// The file is 4 bytes short, so the last record lacks its other two fields. The run still succeeds
// because the record at KWL 12440000 lies above WLMAX 500.5 and stops it long before the torn one.
TEST(RunTest, TornLastRecordStillGivesTheSearchItsWavelength) {
  RunFiles f;
  std::vector<SourceLineRecord> tail = {{12429222, 1, 1}, {12440000, 1, 1}, {18420681, 2, 2}};
  padSoSearchEndsOn(tail, 0);
  // The last record keeps only its KWL: enough for the search, never converted.
  writeSparseList(f.list, {11407565, 5, 5}, tail, kFullListBytes - 4);
  f.writeControl(controlFor(499.5, 499.5, 1));
  RunResult r = runVarnel(f.dir);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(linesOf(r.out)[1], " LAST LINE IS  65912356   WL   9999.9783");
  EXPECT_EQ(fileSize(f.lines), 40);
}

}  // namespace
}  // namespace varnel::testing
