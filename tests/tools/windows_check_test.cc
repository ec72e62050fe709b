// `varnel-tool windows check` on a plan whose windows real runs completed,
// and on plans with windows unfinished, broken, held, or a damaged manifest.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_harness.h"
#include "support/sparse_list.h"
#include "support/window_plans.h"

namespace varnel::testing {
namespace {

RunResult check(const MadePlan& p) { return runTool("varnel-tool", {"windows", "check", p.path}); }

// Four windows of 1 nm, all run.
void completePlan(MadePlan& p) {
  makePlan(p, {"--range", "400", "404", "--count", "4"});
  ASSERT_EQ(p.made.exitStatus, 0) << p.made.err;
  // A failed ASSERT returns only from this helper, which is void for that reason; the calling test
  // then carries on with the failure already recorded.
  for (std::size_t w = 1; w <= 4; ++w) ASSERT_EQ(runWindow(p, w).exitStatus, 0);
}

// Builds the tail of the report's summary line. The caller passes the records expected in complete
// windows, while the planned total is summed from the plan itself; each record counts as 40 bytes,
// so 50 complete records read as 2000 bytes.
std::string totals(const MadePlan& p, std::int64_t completeRecords) {
  std::int64_t planned = 0;
  for (const auto& w : p.plan.windows) planned += w.records;
  char text[200];
  // The casts match %lld on platforms where std::int64_t is a long. The fixed text and three
  // numbers of at most 20 characters each fit well within the 200 bytes.
  std::snprintf(text, sizeof text, "the complete windows hold %lld records (%lld bytes) of the %lld planned",
                static_cast<long long>(completeRecords), static_cast<long long>(40 * completeRecords),
                static_cast<long long>(planned));
  return text;
}

TEST(WindowsCheck, APlanWhoseWindowsAllRanIsComplete) {
  MadePlan p;
  completePlan(p);
  std::int64_t all = 0;
  for (const auto& w : p.plan.windows) all += w.records;
  const RunResult r = check(p);
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  // Every window is complete, so the held and planned totals are the same number. Comparing the
  // whole output also shows that complete windows get no line of their own.
  EXPECT_EQ(r.out, p.path + ": 4 windows: 4 complete; " + totals(p, all) + "; the windows tile 400 to 404 nm\n");
  EXPECT_EQ(r.err, "");
}

TEST(WindowsCheck, EachProblemWindowIsNamedAndTheStatusSaysTheWorst) {
  MadePlan p;
  makePlan(p, {"--range", "400", "404", "--count", "4"});
  ASSERT_EQ(p.made.exitStatus, 0) << p.made.err;
  ASSERT_EQ(runWindow(p, 1).exitStatus, 0);
  // Unfinished only: windows that a runner finishes.
  RunOptions cut;
  // The limit is 2000 bytes for any one file, which is 50 records of 40 bytes. The run fails on
  // reaching it and leaves those 2000 bytes behind without counting them, which the report below
  // calls interrupted.
  cut.limits = {{RLIMIT_FSIZE, 40 * 50}};
  ASSERT_NE(runWindow(p, 2, cut).exitStatus, 0);
  RunResult r = check(p);
  // The statuses rank by meaning, not by number: 3 for windows merely unfinished gives way to 6
  // for a busy one, and 6 gives way to 1 for a failed one.
  EXPECT_EQ(r.exitStatus, 3) << r.out;
  EXPECT_EQ(r.out, "w0002: window 2: interrupted: 2000 bytes past the count, the start of the window as a run that "
                   "stopped leaves them ('varnel-tool windows run' cuts them and runs the window)\n"
                   "w0003: window 3: not begun\n"
                   "w0004: window 4: not begun\n" +
                       p.path + ": 4 windows: 1 complete, 2 not begun, 1 interrupted; " +
                       totals(p, p.planned(1).records) + "; the windows tile 400 to 404 nm\n");
  // A window held by a run makes the result provisional.
  {
    // The holder lives to the end of this block, so window 3 is still busy in the second check
    // too, and the final tally depends on that.
    LockHolder runner(p.window(3, "window.lock"), F_WRLCK, 0, 0);
    r = check(p);
    EXPECT_EQ(r.exitStatus, 6) << r.out;
    EXPECT_NE(r.out.find("w0003: window 3: busy: " + p.window(3, "window.lock") + ": process " +
                         std::to_string(runner.pid) + " holds it: it may be running now, so this result is "
                         "provisional\n"),
              std::string::npos)
        << r.out;
    // A failed window outweighs it.
    writeFile(p.window(4, "fort.12"), readFile(p.window(1, "fort.12")));
    // Window 4 was not begun, and now holds window 1's records with no count to cover them. Window
    // 2 also has bytes past its count, but those are the start of its own window, so it stays
    // interrupted while window 4 fails.
    r = check(p);
    EXPECT_EQ(r.exitStatus, 1) << r.out;
    EXPECT_NE(r.out.find("w0004: window 4: failed: " + p.window(4, "fort.12") + ": offset 0: beyond the count: "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(", 1 busy, 1 failed; "), std::string::npos) << r.out;
  }
}

// A list moved away once its windows ran: they hold their lines all the
// same, and only a window still to run needs it.
TEST(WindowsCheck, WindowsThatHoldTheirLinesNeedNoList) {
  ScratchDir d;
  const std::string list = d.file("list.bin"), plan = d.file("plan");
  std::vector<SourceLineRecord> tail;
  // The lines run from 500.1 to about 503.0 nm in steps of 0.1, so some ten fall in each of the
  // three 1 nm windows.
  for (int i = 0; i < 30; ++i) tail.push_back({kwlAtOrAbove(500.1 + 0.1 * i), 5, 5});
  tail.push_back({18420681, 3, 3});
  padSoSearchEndsOn(tail, 0);
  writeSparseList(list, {11407565, 5, 5}, tail);
  ASSERT_EQ(runTool("varnel-tool", {"windows", "plan", plan, "--list", list, "--range", "500", "503", "--count", "3"})
                .exitStatus,
            0);
  for (const char* task : {"1", "2"})
    ASSERT_EQ(runTool("varnel-tool", {"windows", "run", plan, "--task", task}).exitStatus, 0);
  // Renaming keeps the list's content, so it can be put back further down and still be the list
  // this plan was made from.
  ASSERT_EQ(::rename(list.c_str(), d.file("moved.bin").c_str()), 0);
  // Taken after two windows ran, this snapshot shows that neither the failing check nor the
  // failing run alters anything in the plan.
  const auto before = planBytes(plan);

  const std::string gone = list + ": cannot reach the plan's list: No such file or directory";
  RunResult r = runTool("varnel-tool", {"windows", "check", plan});
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_EQ(firstLine(r.out), "w0003: window 3: failed: " + gone);
  EXPECT_NE(r.out.find(plan + ": 3 windows: 2 complete, 1 failed; "), std::string::npos) << r.out;
  r = runTool("varnel-tool", {"windows", "run", plan});
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  // The run without --task goes over the whole plan. It counts windows 1 and 2 as complete without
  // running them again, and fails only window 3, for the same reason the check gives.
  EXPECT_EQ(r.out, "windows run: 3 windows: 2 complete (0 run now), 0 busy, 1 failed, 0 not done\n"
                   "window 3 w0003: failed: " + gone + "\n");
  EXPECT_EQ(planBytes(plan), before);

  // The list is needed once more, for window 3 alone. After that it is deleted for good, and both
  // commands must succeed without it.
  ASSERT_EQ(::rename(d.file("moved.bin").c_str(), list.c_str()), 0);
  ASSERT_EQ(runTool("varnel-tool", {"windows", "run", plan, "--task", "3"}).exitStatus, 0);
  ASSERT_EQ(::unlink(list.c_str()), 0);
  r = runTool("varnel-tool", {"windows", "check", plan});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  r = runTool("varnel-tool", {"windows", "run", plan});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "windows run: 3 windows: 3 complete (0 run now), 0 busy, 0 failed, 0 not done\n");
}

// The list regenerated under its name once a window ran: its counts still
// match the plan's, its lines are other ones. No window still to run takes
// them, the complete one keeps its own, and the list the plan was made
// from, written anew in its place, lets the same command finish the plan.
TEST(WindowsCheck, AListReplacedSinceThePlanRunsNoWindow) {
  ScratchDir d;
  const std::string list = d.file("list.bin"), plan = d.file("plan");
  // Only the second field of the 30 lines follows kvalue. Wavelengths and the number of lines stay
  // the same, so a comparison of counts cannot tell the two lists apart.
  const auto writeList = [&](std::int16_t kvalue) {
    std::vector<SourceLineRecord> tail;
    for (int i = 0; i < 30; ++i) tail.push_back({kwlAtOrAbove(500.1 + 0.1 * i), kvalue, 5});
    tail.push_back({18420681, 3, 3});
    padSoSearchEndsOn(tail, 0);
    writeSparseList(list, {11407565, 5, 5}, tail);
  };
  writeList(5);
  ASSERT_EQ(runTool("varnel-tool", {"windows", "plan", plan, "--list", list, "--range", "500", "503", "--count", "3"})
                .exitStatus,
            0);
  ASSERT_EQ(runTool("varnel-tool", {"windows", "run", plan, "--task", "1"}).exitStatus, 0);
  ASSERT_EQ(::unlink(list.c_str()), 0);
  writeList(6);
  const auto before = planBytes(plan);

  RunResult r = runTool("varnel-tool", {"windows", "check", plan});
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  // The expected text stops before the fingerprints, so the test does not depend on their values.
  const std::string changed = list + ": is not the list the plan was made from (fingerprint ";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test:
  // window 2 must come first, with no line for complete window 1.
  EXPECT_EQ(r.out.rfind("w0002: window 2: failed: " + changed, 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nw0003: window 3: failed: " + changed), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(plan + ": 3 windows: 1 complete, 2 failed; "), std::string::npos) << r.out;
  r = runTool("varnel-tool", {"windows", "run", plan});
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_EQ(firstLine(r.out), "windows run: 3 windows: 1 complete (0 run now), 0 busy, 2 failed, 0 not done");
  EXPECT_EQ(summaryWindowLines(r.out).size(), 2u) << r.out;
  EXPECT_EQ(planBytes(plan), before);
  EXPECT_EQ(fileSize(plan + "/w0002/varnel.out"), -1);

  ASSERT_EQ(::unlink(list.c_str()), 0);
  // The same kvalue writes the same content to a new file, and the plan accepts it: the list is
  // recognised by what it holds. Windows 2 and 3 then run, which gives the "2 run now".
  writeList(5);
  r = runTool("varnel-tool", {"windows", "run", plan});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "windows run: 3 windows: 3 complete (2 run now), 0 busy, 0 failed, 0 not done\n");
}

// Something inside the plan named in place of its directory: said so, with
// the directory to name, and nothing run.
TEST(WindowsCheck, TheManifestOrAWindowNamedForThePlanIsSaidToBeSo) {
  MadePlan p;
  makePlan(p, {"--range", "400", "402", "--count", "2"});
  ASSERT_EQ(p.made.exitStatus, 0) << p.made.err;
  const std::string manifest = p.path + "/windows.plan", window = p.path + "/" + p.planned(1).directory;
  // The err texts leave out the program name and the newline, which the comparison below adds.
  const struct {
    std::string given, err;
  } cases[] = {
      {manifest, manifest + ": is no directory: a plan is named by its directory, the one that holds windows.plan"},
      {window, window + ": is a window of a plan (window.lock in it, no windows.plan): name the plan's directory, "
                        "the one above it"},
  };
  for (const auto& c : cases)
    for (const char* command : {"check", "run"}) {
      SCOPED_TRACE(std::string(command) + " " + c.given);
      const RunResult r = runTool("varnel-tool", {"windows", command, c.given});
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "varnel-tool: " + c.err + "\n");
      // This matters most for run, which must refuse the path before window 1 gets any output.
      EXPECT_EQ(fileSize(p.window(1, "varnel.out")), -1);
    }
}

TEST(WindowsCheck, ADamagedManifestIsNamedWithItsLine) {
  MadePlan p;
  completePlan(p);
  std::string manifest = readFile(p.path + "/windows.plan");
  // Window 3 begins elsewhere than window 2 ends: a gap in the tiling.
  const std::size_t at = manifest.find("\n3\t402\t");
  ASSERT_NE(at, std::string::npos) << manifest;
  // The seven characters replaced are the newline, the 3, a tab, 402 and a tab. Starting at the
  // newline ties the match to the window number that opens a row, so a 3 elsewhere cannot be hit.
  manifest.replace(at, 7, "\n3\t402.5\t");
  writeFile(p.path + "/windows.plan", manifest);
  RunResult r = check(p);
  EXPECT_EQ(r.exitStatus, 1);
  // All four windows are complete on disk, yet none is reported: a manifest that does not tile its
  // range stops the check before any window's result is printed.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "varnel-tool: " + p.path + "/windows.plan: line 7: WLBEG 402.5 is not the previous window's "
                   "WLEND 402: the windows do not tile the range\n");
  ::unlink((p.path + "/windows.plan").c_str());
  r = check(p);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "varnel-tool: " + p.path + "/windows.plan: cannot open: No such file or directory\n");
}

}  // namespace
}  // namespace varnel::testing
