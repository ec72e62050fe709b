// A window's state judged from its files, each stage made by real runs of
// varnel in a real plan: the verdict is the one `lines check --control`
// gives, and the trim of an interrupted window leaves the files of a run
// that nothing disturbed.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "lib/command_errors.h"
#include "lib/window_state.h"
#include "support/run_harness.h"
#include "support/window_plans.h"

namespace varnel::testing {
namespace {

using toolkit::WindowStage;
using toolkit::WindowState;

WindowState judged(const MadePlan& p, std::size_t number, int lockFd = -1) {
  return toolkit::judgeWindow(p.path, p.plan, p.planned(number), lockFd);
}

// Three windows of 2 nm.
void smallPlan(MadePlan& p) {
  makePlan(p, {"--range", "300.5", "306.5", "--count", "3"});
  ASSERT_EQ(p.made.exitStatus, 0) << p.made.err;
}

TEST(WindowState, ARunTakesAWindowFromNotBegunToComplete) {
  MadePlan p;
  smallPlan(p);
  for (std::size_t w = 1; w <= 3; ++w) EXPECT_EQ(judged(p, w).stage, WindowStage::NotBegun) << "window " << w;
  const RunResult r = runWindow(p, 2);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const WindowState s = judged(p, 2);
  EXPECT_EQ(s.stage, WindowStage::Complete) << s.reason;
  EXPECT_EQ(s.countedRecords, p.planned(2).records);
  EXPECT_EQ(fileSize(p.window(2, "fort.12")), p.planned(2).bytes);
  EXPECT_EQ(judged(p, 1).stage, WindowStage::NotBegun);
}

TEST(WindowState, AWindowWithoutLinesIsCompleteOnlyOnceARunEndedInIt) {
  // The last window lies above the list's last line and its margin.
  MadePlan p;
  makePlan(p, {"--range", "9990", "10010", "--width", "5"});
  ASSERT_EQ(p.made.exitStatus, 0) << p.made.err;
  ASSERT_EQ(p.plan.windows.size(), 4u);
  ASSERT_EQ(p.planned(4).records, 0);
  EXPECT_EQ(judged(p, 4).stage, WindowStage::NotBegun);
  ASSERT_EQ(runWindow(p, 4).exitStatus, 0);
  EXPECT_EQ(judged(p, 4).stage, WindowStage::Complete) << judged(p, 4).reason;
  EXPECT_EQ(fileSize(p.window(4, "fort.12")), 0);
}

// A run stopped part way, then the trim and a run again: the files equal
// those of the same window in a plan that nothing disturbed.
void expectResumedLikeUndisturbed(const MadePlan& p, std::size_t w, const MadePlan& undisturbed) {
  const WindowState s = judged(p, w);
  ASSERT_EQ(s.stage, WindowStage::Interrupted) << s.reason;
  EXPECT_EQ(s.trimBytes, fileSize(p.window(w, "fort.12")));
  // The same verdict as the command's: records past the count that trim cuts.
  const RunResult check = runTool("varnel-tool", {"lines", "check", p.window(w, "fort.12"), "--control",
                                                  p.window(w, "fort.93"), "--list", p.plan.list});
  EXPECT_EQ(check.exitStatus, 3) << check.out;
  toolkit::trimWindow(p.path, p.plan, p.planned(w));
  EXPECT_EQ(fileSize(p.window(w, "fort.12")), 0);
  EXPECT_EQ(judged(p, w).stage, WindowStage::NotBegun);
  const EnvVars buffered = {{"VARNEL_NO_PROGRESS", "1"}, {"VARNEL_BUFFER", "4M"}};
  ASSERT_EQ(runWindow(p, w, {}, buffered).exitStatus, 0);
  EXPECT_EQ(judged(p, w).stage, WindowStage::Complete);
  ASSERT_EQ(runWindow(undisturbed, w, {}, buffered).exitStatus, 0);
  EXPECT_EQ(readFile(p.window(w, "fort.12")), readFile(undisturbed.window(w, "fort.12")));
  EXPECT_EQ(readFile(p.window(w, "fort.93")), readFile(undisturbed.window(w, "fort.93")));
}

TEST(WindowState, ARunCutByTheFileSizeLimitIsInterruptedAndItsTrimResumesIt) {
  MadePlan p, undisturbed;
  smallPlan(p);
  smallPlan(undisturbed);
  RunOptions cut;
  cut.limits = {{RLIMIT_FSIZE, 40 * 1000 + 17}};  // the last record torn
  const RunResult r = runWindow(p, 3, cut);
  ASSERT_NE(r.exitStatus, 0);
  ASSERT_GT(fileSize(p.window(3, "fort.12")), 0);
  ASSERT_LE(fileSize(p.window(3, "fort.12")), 40 * 1000 + 17);
  expectResumedLikeUndisturbed(p, 3, undisturbed);
}

TEST(WindowState, ARunEndedBySigtermIsInterruptedAndItsTrimResumesIt) {
  // One window of 20 nm, which an unbuffered run takes seconds to write:
  // the signal comes once a few of its records are out.
  MadePlan p, undisturbed;
  makePlan(p, {"--range", "300", "320", "--count", "1"});
  makePlan(undisturbed, {"--range", "300", "320", "--count", "1"});
  ASSERT_EQ(p.made.exitStatus, 0) << p.made.err;
  RunOptions stop;
  const std::string lines = p.window(1, "fort.12");
  stop.whileRunning = [&](pid_t pid) {
    // Bounded, for a run that fails before it writes.
    for (int i = 0; i < 20000 && fileSize(lines) < 40 * 10000; ++i) ::usleep(500);
    ::kill(pid, SIGTERM);
  };
  const RunResult r = runWindow(p, 1, stop, {{"VARNEL_NO_PROGRESS", "1"}});
  ASSERT_NE(r.exitStatus, 0) << "the run ended before the signal";
  ASSERT_LT(fileSize(lines), p.planned(1).bytes);
  expectResumedLikeUndisturbed(p, 1, undisturbed);
}

TEST(WindowState, WhatNoRunOfTheWindowLeavesFailsAndIsNotTouched) {
  struct Damage {
    const char* what;
    void (*apply)(const MadePlan&);
    const char* reason;
  };
  const Damage damages[] = {
      {"another window's records",
       [](const MadePlan& p) { writeFile(p.window(2, "fort.12"), readFile(p.window(1, "fort.12"))); },
       "beyond the count"},
      {"another window's control file",
       [](const MadePlan& p) { writeFile(p.window(2, "fort.93"), readFile(p.window(1, "fort.93"))); },
       "fort.93: WLBEG 300.5 is not the plan's 302.5"},
      {"the line file missing", [](const MadePlan& p) { ::unlink(p.window(2, "fort.12").c_str()); },
       "fort.12: cannot open"},
      {"the control file missing", [](const MadePlan& p) { ::unlink(p.window(2, "fort.93").c_str()); },
       "fort.93: cannot open"},
      {"the list link to another file",
       [](const MadePlan& p) {
         ::unlink(p.window(2, "fort.11").c_str());
         ASSERT_EQ(::symlink(p.window(1, "fort.93").c_str(), p.window(2, "fort.11").c_str()), 0);
       },
       "fort.11: reaches another file than the plan's list"},
      {"fewer records than counted",
       [](const MadePlan& p) {
         ASSERT_EQ(runWindow(p, 2).exitStatus, 0);
         ASSERT_EQ(::truncate(p.window(2, "fort.12").c_str(), 40 * 5), 0);
       },
       "more than the file holds"},
      {"the window's records twice",
       [](const MadePlan& p) {
         ASSERT_EQ(runWindow(p, 2).exitStatus, 0);
         ASSERT_EQ(runWindow(p, 2).exitStatus, 0);
       },
       "where the plan predicts"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    MadePlan p;
    smallPlan(p);
    ASSERT_EQ(runWindow(p, 1).exitStatus, 0);
    d.apply(p);
    const std::string lines = fileSize(p.window(2, "fort.12")) >= 0 ? readFile(p.window(2, "fort.12")) : "";
    const WindowState s = judged(p, 2);
    EXPECT_EQ(s.stage, WindowStage::Failed);
    EXPECT_NE(s.reason.find(d.reason), std::string::npos) << s.reason;
    EXPECT_THROW(toolkit::trimWindow(p.path, p.plan, p.planned(2)), toolkit::DataError);
    if (fileSize(p.window(2, "fort.12")) >= 0) {
      EXPECT_EQ(readFile(p.window(2, "fort.12")), lines);
    }
  }
}

TEST(WindowState, AWindowAnotherProcessHoldsIsBusyButNotForItsOwnLocker) {
  MadePlan p;
  smallPlan(p);
  {
    LockHolder runner(p.window(1, "window.lock"), F_WRLCK, 0, 1);
    ASSERT_GT(runner.pid, 0);
    const WindowState s = judged(p, 1);
    EXPECT_EQ(s.stage, WindowStage::Busy);
    EXPECT_NE(s.reason.find("process " + std::to_string(runner.pid)), std::string::npos) << s.reason;
  }
  {
    // A run's lock on the line file, as varnel started by hand holds it.
    LockHolder run(p.window(1, "fort.12"), F_WRLCK, 1, 4);
    ASSERT_GT(run.pid, 0);
    EXPECT_EQ(judged(p, 1).stage, WindowStage::Busy);
  }
  // The caller's own lock, through the descriptor it holds it by.
  const int fd = ::open(p.window(1, "window.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
  EXPECT_EQ(judged(p, 1, fd).stage, WindowStage::NotBegun);
  EXPECT_EQ(judged(p, 1).stage, WindowStage::Busy);
  ::close(fd);
  EXPECT_EQ(judged(p, 1).stage, WindowStage::NotBegun);
}

}  // namespace
}  // namespace varnel::testing
