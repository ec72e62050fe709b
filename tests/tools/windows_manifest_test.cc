// The manifest of a plan: written reals read back as the same doubles, and
// every fault of a damaged or foreign manifest named with its line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "lib/command_errors.h"
#include "lib/window_plan.h"
#include "support/run_harness.h"

namespace varnel::testing {
namespace {

using toolkit::DataError;
using toolkit::PlannedWindow;
using toolkit::WindowPlan;

// Compares the bytes, so a difference in the last bit fails, where gtest's EXPECT_DOUBLE_EQ lets
// four steps pass; 0.0 and -0.0 count as different too.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Builds the plan in memory: n edges make n - 1 windows, and each inner edge is both the WLEND of
// one window and the WLBEG of the next, so the windows tile the range as the reader demands. The
// edges must ascend and must not be empty, since front() and back() are taken unchecked.
WindowPlan planOf(const std::vector<double>& edges, double ratiolg) {
  WindowPlan p;
  // The blank in the path shows that a field ends at a tab and not at any white space.
  p.list = "/data/lists/the list.bin";
  p.listFingerprint = "0c65d7e2a9adcbda";
  p.rangeBegin = edges.front();
  p.rangeEnd = edges.back();
  for (std::size_t i = 1; i < edges.size(); ++i) {
    PlannedWindow w;
    w.number = static_cast<std::int64_t>(i);
    w.WLBEG = edges[i - 1];
    w.WLEND = edges[i];
    // Window 1 gets 1, window 2 gets 0 and so on, so both values the reader accepts go through the
    // file.
    w.IFVAC = static_cast<std::int32_t>(i % 2);
    w.RATIOLG = ratiolg;
    w.records = static_cast<std::int64_t>(i) * 1000003;
    // The reader refuses a row whose bytes are not 40 for each record; window 1 has 1000003
    // records and so 40000120 bytes.
    w.bytes = w.records * 40;
    w.directory = std::string("w").append(std::to_string(10000 + i));
    p.windows.push_back(w);
  }
  return p;
}

TEST(WindowsManifest, RealsReadBackAsTheSameDoubles) {
  // Doubles whose shortest decimals are long, that lie a step apart, or
  // that decimal arithmetic would round elsewhere.
  volatile double third = 1000.0, tenth = 0.1;
  // The edges ascend, as tiling requires. The volatile operands keep the quotient and the sum from
  // being folded at compile time. Near 1e15 doubles lie 0.125 apart, so that edge is the very next
  // double after 1e15.
  const std::vector<double> edges = {
      std::nextafter(300.0, 0.0), 300.0, std::nextafter(300.0, 1e9), third / 3.0,
      300.0 + (1000.0 - 300.0) * 2 / 19, tenth + 0.2 + 400.0, 999.9999999999999,
      1e15 + 0.125,               std::numeric_limits<double>::max()};
  // The smallest denormal has the fewest significant bits a positive double can have; 5e-7 + 1e-22
  // lands one step above 5e-7, so a writer that cuts digits would merge the two.
  for (const double ratiolg : {2e-6, 1.0 / 3e5, std::numeric_limits<double>::denorm_min(), 5e-7 + 1e-22}) {
    const WindowPlan written = planOf(edges, ratiolg);
    ScratchDir dir;
    toolkit::writePlan(dir.path(), written);
    // Ties the file to planText byte for byte, so the literal text in the next test also holds for
    // what writePlan leaves on disk.
    EXPECT_EQ(readFile(dir.file("windows.plan")), toolkit::planText(written));
    const WindowPlan read = toolkit::readPlan(dir.path());
    EXPECT_EQ(read.list, written.list);
    EXPECT_EQ(read.listFingerprint, written.listFingerprint);
    EXPECT_TRUE(sameBits(read.rangeBegin, written.rangeBegin));
    EXPECT_TRUE(sameBits(read.rangeEnd, written.rangeEnd));
    // Stops the test on a mismatch, because the loop indexes both vectors with the same i.
    ASSERT_EQ(read.windows.size(), written.windows.size());
    for (std::size_t i = 0; i < read.windows.size(); ++i) {
      const PlannedWindow &r = read.windows[i], &w = written.windows[i];
      EXPECT_EQ(r.number, w.number);
      EXPECT_TRUE(sameBits(r.WLBEG, w.WLBEG)) << "window " << w.number;
      EXPECT_TRUE(sameBits(r.WLEND, w.WLEND)) << "window " << w.number;
      EXPECT_TRUE(sameBits(r.RATIOLG, w.RATIOLG)) << "window " << w.number;
      EXPECT_EQ(r.IFVAC, w.IFVAC);
      EXPECT_EQ(r.records, w.records);
      EXPECT_EQ(r.bytes, w.bytes);
      EXPECT_EQ(r.directory, w.directory);
    }
  }
}

TEST(WindowsManifest, TheTextIsTabSeparatedWithAVersionLine) {
  // Three edges make two windows. The whole text is compared, so a change in column order, number
  // format or version line shows here: 2e-6 is written 2e-06, and 300 without a decimal point.
  const std::string text = toolkit::planText(planOf({300, 300.5, 301}, 2e-6));
  EXPECT_EQ(text,
            "# varnel windows plan 1\n"
            "list\t/data/lists/the list.bin\t0c65d7e2a9adcbda\n"
            "range\t300\t301\n"
            "window\tWLBEG\tWLEND\tIFVAC\tRATIOLG\trecords\tbytes\tdirectory\n"
            "1\t300\t300.5\t1\t2e-06\t1000003\t40000120\tw10001\n"
            "2\t300.5\t301\t0\t2e-06\t2000006\t80000240\tw10002\n");
}

TEST(WindowsManifest, TheReaderNamesTheLineOfTheFirstFault) {
  // This list line has no fingerprint, and the cases that fail further down show that the reader
  // accepts it so.
  const std::string magic = "# varnel windows plan 1\n", list = "list\t/l\n", range = "range\t300\t302\n",
                    columns = "window\tWLBEG\tWLEND\tIFVAC\tRATIOLG\trecords\tbytes\tdirectory\n";
  const std::string head = magic + list + range + columns;
  // With the row after it this tiles 300 to 302 without a fault; a case that damages one field can
  // then fail for that field alone.
  const std::string one = "1\t300\t301\t1\t2e-06\t10\t400\tw0001\n";
  const std::string two = "2\t301\t302\t1\t2e-06\t10\t400\tw0002\n";
  struct Case {
    std::string text, fault;
  };
  // The binary case passes its length, 6, since a string made from the bare literal would end at
  // the first NUL and only repeat the empty case. A plan that stops short of the range's end is
  // reported on its last window's line, and one without windows on the line where the first should
  // stand.
  const Case cases[] = {
      {"# varnel windows plan 2\n" + list + range + columns + one + two,
       "line 1: version '2' of the plan's format; this tool reads version 1"},
      {"window\tWLBEG\n", "line 1: not a plan of windows"},
      {"", "line 1: not a plan of windows"},
      {std::string("\0\0\0\x08\x01\x02", 6), "line 1: not a plan of windows"},
      {magic + "list\trelative/list\n" + range + columns + one + two,
       "line 2: the list 'relative/list' is no absolute path"},
      {magic + "list\t/l\t0c65d7e2a9adcbdZ\n" + range + columns + one + two,
       "line 2: the list's fingerprint '0c65d7e2a9adcbdZ' is not 16 hexadecimal digits"},
      {magic + list + "range\t302\t300\n" + columns + one, "line 3: the range's start does not lie below its end"},
      {head + one + "3\t301\t302\t1\t2e-06\t10\t400\tw0002\n", "line 6: window 3 where window 2 should be"},
      {head + one + "2\t301.5\t302\t1\t2e-06\t10\t400\tw0002\n",
       "line 6: WLBEG 301.5 is not the previous window's WLEND 301: the windows do not tile the range"},
      {head + "1\t299\t301\t1\t2e-06\t10\t400\tw0001\n" + two, "line 5: WLBEG 299 is not the range's start 300"},
      {head + one, "line 5: the last window ends at 301, not at the range's end 302"},
      {head + one + "2\t301\t302\t1\t2e-06\t10\t400\n", "line 6: 7 fields, not 8"},
      {head + one + "2\t301\tx\t1\t2e-06\t10\t400\tw0002\n", "line 6: WLEND 'x' is no finite number"},
      {head + one + "2\t301\t302\t2\t2e-06\t10\t400\tw0002\n", "line 6: IFVAC 2 is neither 0 (air) nor 1 (vacuum)"},
      {head + one + "2\t301\t302\t1\tnan\t10\t400\tw0002\n", "line 6: RATIOLG 'nan' is no finite number"},
      {head + one + "2\t301\t302\t1\t2e-06\t10\t401\tw0002\n",
       "line 6: 401 bytes are not those of 10 records of 40 bytes"},
      {head + one + "2\t301\t302\t1\t2e-06\t10\t400\t../w0002\n",
       "line 6: '../w0002' is no directory name within the plan"},
      {head + one + "2\t301\t302\t1\t2e-06\t10\t400\tw0002", "line 6: the last line has no line end"},
      {head, "line 5: the plan holds no window"},
      {"# varnel windows plan 1\r\n" + list + range + columns + one + two,
       "line 1: the line ends in a carriage return before its line feed"},
      {head + one + "2\t301\t302\t1\t2e-06\t10\t400\tw0002\r\n",
       "line 6: the line ends in a carriage return before its line feed"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    writeFile(dir.file("windows.plan"), c.text);
    try {
      toolkit::readPlan(dir.path());
      // Reached only when readPlan returns; without it a damaged manifest that was accepted would
      // pass unnoticed.
      ADD_FAILURE() << "read without a fault: " << c.text;
    } catch (const DataError& e) {
      EXPECT_EQ(e.file, dir.file("windows.plan"));
      // Looks for the fault within the message, so what stands around it is left open.
      EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what() << "\nexpected: " << c.fault;
    }
  }
}

}  // namespace
}  // namespace varnel::testing
