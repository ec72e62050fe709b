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

// A size is taken as users write it; anything else stops the run before a
// file is touched, never falls back to the unbuffered default in silence.
TEST(BufferedRunTest, SizesAreReadAsWrittenAndAnythingElseIsRefusedWithStatus2) {
  SmallRun model;
  const RunResult clean = runVarnel(model.dir);
  ASSERT_EQ(clean.exitStatus, 0) << clean.err;
  for (const char* value : {" 64kB ", "1MiB", "2m", "0"}) {
    SCOPED_TRACE(value);
    SmallRun f;
    RunResult r = runVarnel(f.dir, {{"VARNEL_BUFFER", value}});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, clean.out);
    EXPECT_EQ(readFile(f.lines), readFile(model.lines));
  }
  struct Case {
    const char* value;
    const char* shown;
  };
  const Case refused[] = {{"1X", "1X"}, {"4 M", "4 M"},  {"-1", "-1"},       {"1T", "1T"},
                          {"2048G", "2048G"}, {"K", "K"}, {"1\nM", "1?M"}, {"4MBB", "4MBB"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.value);
    SmallRun f;
    const auto before = f.snapshot();
    RunResult r = runVarnel(f.dir, {{"VARNEL_BUFFER", c.value}});
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err, std::string("varnel: VARNEL_BUFFER=\"") + c.shown +
                         "\" is not a buffer size: give bytes, or a number with K, M or G (binary "
                         "multiples, an optional B or iB), up to 1024G; 0 for none\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(f.snapshot(), before);
  }
}

}  // namespace
}  // namespace varnel::testing
