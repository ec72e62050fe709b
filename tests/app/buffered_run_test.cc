// The opt-in buffered append mode gives the same bytes as the default mode.
// That it loses nothing when the run fails is a column of the failure
// tables (run_failures_test.cc, fault_sweep_test.cc).
#include "support/run_fixtures.h"

namespace varnel::testing {
namespace {

// Held sizes from one record a block up: runs of equal KWL, which the loop
// frames together, are cut by block ends and by the source reads, and from
// the second block on a second thread converts every other block, so the
// window's end and the list's end fall in either thread's block. The
// console (the last line's wavelength among it) does not change either.
TEST(BufferedRunTest, AppendsTheSameBytesAsTheDefaultMode) {
  struct Window {
    double WLBEG, WLEND;
  };
  for (const Window w : {Window{700.0, 700.6}, Window{9990.0, 20000.0}}) {
    for (const int IFVAC : {0, 1}) {
      std::string reference, console;
      for (const char* buffer : {"0", "40", "120", "4096", "1M"}) {
        SCOPED_TRACE(std::to_string(w.WLBEG) + " " + buffer + (IFVAC ? " vacuum" : " air"));
        RunFiles f;
        f.useSharedList();
        writeFile(f.lines, framedRecord("head"));
        f.writeControl(controlFor(w.WLBEG, w.WLEND, IFVAC));
        RunResult r = runVarnel(f.dir, {{"VARNEL_BUFFER", buffer}});
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        const std::string lines = readFile(f.lines);
        ASSERT_GT(lines.size(), 4u + 1000 * 40);
        if (reference.empty()) {
          reference = lines;
          console = r.out;
        }
        EXPECT_EQ(lines, reference);
        EXPECT_EQ(r.out, console);
      }
    }
  }
}

}  // namespace
}  // namespace varnel::testing
