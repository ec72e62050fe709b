// The opt-in buffered append mode gives the same bytes as the default mode.
// That it loses nothing when the run fails is a column of the failure
// tables (run_failures_test.cc, fault_sweep_test.cc).
#include "support/run_fixtures.h"

namespace varnel::testing {
namespace {

// Held sizes from one record a block up: runs of equal KWL, which the loop
// frames together, are cut by block ends and by the source reads.
TEST(BufferedRunTest, AppendsTheSameBytesAsTheDefaultMode) {
  for (const int IFVAC : {0, 1}) {
    std::string reference;
    for (const char* buffer : {"0", "40", "100", "4096", "1M"}) {
      SCOPED_TRACE(std::string(buffer) + (IFVAC ? " vacuum" : " air"));
      RunFiles f;
      f.useSharedList();
      writeFile(f.lines, "head");
      f.writeControl(controlFor(700.0, 700.6, IFVAC));
      RunResult r = runVarnel(f.dir, {{"VARNEL_BUFFER", buffer}});
      ASSERT_EQ(r.exitStatus, 0) << r.err;
      const std::string lines = readFile(f.lines);
      ASSERT_GT(lines.size(), 4u + 100 * 40);
      if (reference.empty()) reference = lines;
      EXPECT_EQ(lines, reference);
    }
  }
}

}  // namespace
}  // namespace varnel::testing
