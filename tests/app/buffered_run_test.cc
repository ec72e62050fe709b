// The opt-in buffered append mode gives the same bytes as the default mode.
// That it loses nothing when the run fails is a column of the failure
// tables (run_failures_test.cc, fault_sweep_test.cc).
#include "support/run_fixtures.h"

namespace varnel::testing {
namespace {

TEST(BufferedRunTest, AppendsTheSameBytesAsTheDefaultMode) {
  std::string reference;
  for (const char* buffer : {"0", "4096", "1M", "100"}) {
    SCOPED_TRACE(buffer);
    RunFiles f;
    f.useSharedList();
    writeFile(f.lines, "head");
    f.writeControl(controlFor(700.0, 700.6, 0));
    RunResult r = runVarnel(f.dir, {{"VARNEL_BUFFER", buffer}});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const std::string lines = readFile(f.lines);
    ASSERT_GT(lines.size(), 4u + 100 * 40);
    if (reference.empty()) reference = lines;
    EXPECT_EQ(lines, reference);
  }
}

// Windows that fill many blocks: from the second block on, a second thread
// converts half of every long span of lines, and where the window ends
// within a span the lines after it are dropped, whichever thread made them.
TEST(BufferedRunTest, ManyBlocksAppendTheSameBytesAsTheDefaultMode) {
  struct Case {
    double wlend;
    std::int32_t IFVAC;
  };
  for (const Case& c : {Case{706.0, 0}, Case{706.37, 1}}) {
    std::string reference;
    for (const char* buffer : {"0", "160K", "1M", "1000000"}) {
      SCOPED_TRACE(std::string(buffer) + " IFVAC " + std::to_string(c.IFVAC));
      RunFiles f;
      f.useSharedList();
      writeFile(f.lines, "head");
      f.writeControl(controlFor(700.0, c.wlend, c.IFVAC));
      RunResult r = runVarnel(f.dir, {{"VARNEL_BUFFER", buffer}});
      ASSERT_EQ(r.exitStatus, 0) << r.err;
      const std::string lines = readFile(f.lines);
      ASSERT_GT(lines.size(), 4u + 8 * 26214 * 40) << "fewer than eight blocks of 1M";
      if (reference.empty()) reference = lines + r.out;
      EXPECT_TRUE(lines + r.out == reference) << "the line file or the console differs";
    }
  }
}

}  // namespace
}  // namespace varnel::testing
