// `varnel-tool windows run` stopped part way: the runner killed, its runs
// killed with it, a stop signal forwarded, and a second runner on the same
// plan. The fault shim stalls one window's run at a call after its first
// block of lines is written, so that each stop meets the plan at a known
// point; then the same command must finish the plan with the bytes of an
// undisturbed one.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/run_harness.h"
#include "support/shim_log.h"
#include "support/stalled_call.h"
#include "support/window_plans.h"

namespace varnel::testing {
namespace {

const char* const kFrom = "500";
const char* const kTo = "512";
constexpr int kWindows = 6;

// The plan as a runner left alone makes it, once for the whole program.
const std::map<std::string, std::string>& undisturbedBytes() {
  static const std::map<std::string, std::string> bytes = [] {
    ScratchDir scratch;
    const std::string dir = scratch.file("plan");
    makePlan(dir, kFrom, kTo, kWindows);
    RunOptions o;
    o.args = {"windows", "run", dir};
    const RunResult r = runProgram(toolPath("varnel-tool"), "", {}, o);
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    return planBytes(dir);
  }();
  return bytes;
}

// The call of window `stalled`'s run that comes right after its first
// block of lines has been written, found by counting the calls of the same
// run of a copy of the window.
long callAfterFirstBlock(const std::string& windowPath) {
  ScratchDir copy;
  EXPECT_EQ(::symlink(sharedListPath().c_str(), copy.file("fort.11").c_str()), 0);
  for (const char* name : {"fort.12", "fort.14", "fort.93"})
    writeFile(copy.file(name), readFile(windowPath + "/" + name));
  const std::string log = copy.file("calls.log");
  const RunResult r = runVarnel(copy, {{"LD_PRELOAD", VARNEL_FAULT_SHIM}, {"VARNEL_FAULT_COUNT", log},
                                       {"VARNEL_BUFFER", "4M"}, {"VARNEL_NO_PROGRESS", "1"}});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  int linesFd = -1;
  for (const ShimCall& c : numberedShimCalls(readFile(log))) {
    if (c.name == "open" && c.detail == copy.file("fort.12")) linesFd = c.fd;
    if (linesFd >= 0 && c.fd == linesFd && c.name == "pwrite") return c.n + 1;
  }
  ADD_FAILURE() << "no block written to the line file";
  return 0;
}

// varnel-tool copied beside a `varnel` that is the real one, except that in
// one window it runs with the fault shim stalling a call until released.
struct StallingTool {
  ScratchDir bin;
  std::string tool = bin.file("varnel-tool");
  std::string note = bin.file("stalled");
  std::string release = bin.file("release");

  StallingTool(const std::string& windowDirectory, long call) {
    writeFile(tool, readFile(toolPath("varnel-tool")));
    EXPECT_EQ(::chmod(tool.c_str(), 0755), 0);
    const std::string script = "#!/bin/sh\ncase \"$PWD\" in\n  '" + windowDirectory + "')\n    export LD_PRELOAD='" +
                               VARNEL_FAULT_SHIM + "' VARNEL_FAULT_STALL_AT=" + std::to_string(call) +
                               " VARNEL_FAULT_STALL_NOTE='" + note + "' VARNEL_FAULT_STALL_RELEASE='" + release +
                               "' ;;\nesac\nexec '" + varnelPath() + "' \"$@\"\n";
    writeFile(bin.file("varnel"), script);
    EXPECT_EQ(::chmod(bin.file("varnel").c_str(), 0755), 0);
  }
  // A stalled run left behind by a failed test must not wait for ever: let
  // go, and seen to end before the release file goes with the directory.
  ~StallingTool() {
    letGo();
    for (int i = 0; run > 0 && i < 10000 && !signalStateOf(run).gone; ++i) ::usleep(1000);
  }

  // The stalled run in `windowDirectory`, started by `runner`; -1 (and the
  // test failed) when the runner ended without stalling there.
  pid_t waitForStall(pid_t runner, const std::string& windowDirectory) {
    while (::access(note.c_str(), F_OK) != 0) {
      if (signalStateOf(runner).gone) {
        ADD_FAILURE() << "the runner ended and no run stalled";
        return -1;
      }
      ::usleep(1000);
    }
    run = childIn(runner, windowDirectory);
    EXPECT_GT(run, 0) << "no run of the runner in " << windowDirectory;
    return run;
  }
  void letGo() const { writeFile(release, ""); }

  pid_t run = -1;
};

struct Plan {
  ScratchDir scratch;
  std::string dir = scratch.file("plan");
  std::vector<PlanLine> windows;
  Plan() {
    makePlan(dir, kFrom, kTo, kWindows);
    windows = planLines(dir);
  }
  std::string path(std::size_t i, const std::string& name = "") const {
    return windowDir(dir, windows[i]) + (name.empty() ? "" : "/" + name);
  }
};

RunResult runWith(const std::string& tool, const std::vector<std::string>& args,
                  std::function<void(pid_t)> whileRunning = {}, RunOptions o = {}) {
  o.args = {"windows", "run"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.whileRunning = std::move(whileRunning);
  return runProgram(tool, "", {}, o);
}

std::string summaryHead(int complete, int runNow, int busy, int failed, int notDone) {
  return "windows run: " + std::to_string(kWindows) + " windows: " + std::to_string(complete) + " complete (" +
         std::to_string(runNow) + " run now), " + std::to_string(busy) + " busy, " + std::to_string(failed) +
         " failed, " + std::to_string(notDone) + " not done";
}

// The runner killed while window k's run is stalled, that run killed with
// it or left running on its own (holding the window's lock, which it got
// from the runner); the same command afterwards finishes the plan.
TEST(WindowsRunInterruptionTest, TheRunnerKilledAtAnyWindowIsFinishedByTheSameCommand) {
  if (!shimBuilt()) GTEST_SKIP() << "no fault shim in a sanitizer build";
  struct Case {
    std::size_t stalled;
    bool runsKilledToo;
  };
  for (const Case c : {Case{0, false}, Case{2, true}, Case{3, false}, Case{5, true}}) {
    SCOPED_TRACE("window " + std::to_string(c.stalled + 1) + (c.runsKilledToo ? ", its run killed too" : ""));
    Plan plan;
    StallingTool stalling(plan.path(c.stalled), callAfterFirstBlock(plan.path(c.stalled)));
    const std::string lock = plan.path(c.stalled, "window.lock");
    pid_t run = -1;
    const RunResult killed = runWith(stalling.tool, {plan.dir, "-j", "1"}, [&](pid_t runner) {
      run = stalling.waitForStall(runner, plan.path(c.stalled));
      if (run < 0) return;
      EXPECT_TRUE(holdsFileLock(run, lock, F_WRLCK));
      ::kill(runner, SIGKILL);
      if (c.runsKilledToo) ::kill(run, SIGKILL);
    });
    ASSERT_EQ(killed.termSignal, SIGKILL);
    for (std::size_t i = 0; i < plan.windows.size(); ++i)
      EXPECT_EQ(windowComplete(plan.dir, plan.windows[i]), i < c.stalled) << i;

    int leftToRun = kWindows - static_cast<int>(c.stalled);
    if (!c.runsKilledToo) {
      // The run goes on alone: its window is busy for a runner meanwhile.
      EXPECT_TRUE(holdsFileLock(run, lock, F_WRLCK));
      const RunResult meanwhile = runWith(toolPath("varnel-tool"), {plan.dir});
      EXPECT_EQ(meanwhile.exitStatus, 6) << meanwhile.out << meanwhile.err;
      EXPECT_EQ(firstLine(meanwhile.out), summaryHead(kWindows - 1, leftToRun - 1, 1, 0, 0));
      const std::vector<std::string> lines = summaryWindowLines(meanwhile.out);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "window " + std::to_string(c.stalled + 1) + " " + plan.windows[c.stalled].directory +
                              ": busy: " + lock + ": another runner holds it");
      stalling.letGo();
      leftToRun = 0;
    }
    waitForLockFree(lock);
    const RunResult resumed = runWith(toolPath("varnel-tool"), {plan.dir});
    EXPECT_EQ(resumed.exitStatus, 0) << resumed.out << resumed.err;
    EXPECT_EQ(resumed.out, summaryHead(kWindows, leftToRun, 0, 0, 0) + "\n");
    EXPECT_EQ(planBytes(plan.dir), undisturbedBytes());
  }
}

// A stop signal to the runner reaches the run it started, which ends at its
// own signal; the runner starts nothing more, says what it left, and exits
// with 128 + the signal. The run's lines past the count are trimmed and the
// window run again by the same command.
TEST(WindowsRunInterruptionTest, AStopSignalReachesTheRunAndTheSameCommandResumesTheCutWindow) {
  if (!shimBuilt()) GTEST_SKIP() << "no fault shim in a sanitizer build";
  struct Case {
    int signal;
    const char* name;
    const char* end;  // of the run, as its man page gives it
  };
  for (const Case c : {Case{SIGTERM, "SIGTERM", "status 1: varnel: error (78): process killed (SIGTERM)"},
                       Case{SIGINT, "SIGINT", "status 1: varnel: error (69): process interrupted (SIGINT)"},
                       Case{SIGHUP, "SIGHUP", "ended by SIGHUP"}}) {
    SCOPED_TRACE(c.name);
    Plan plan;
    StallingTool stalling(plan.path(1), callAfterFirstBlock(plan.path(1)));
    const RunResult stopped = runWith(stalling.tool, {plan.dir, "-j", "1"}, [&](pid_t runner) {
      const pid_t run = stalling.waitForStall(runner, plan.path(1));
      if (run < 0) return;
      ::kill(runner, c.signal);
      // The call goes on once the forwarded signal has met the run: the run
      // ended at it, or holds it pending where it is blocked. (Nothing
      // pending where it is not blocked says nothing: the runner may not
      // have sent it on yet.)
      const std::uint64_t bit = std::uint64_t{1} << (c.signal - 1);
      for (int i = 0; i < 30000; ++i) {
        const SignalState s = signalStateOf(run);
        if (s.gone || ((s.blocked & bit) != 0 && (s.pending & bit) != 0)) break;
        ::usleep(1000);
      }
      stalling.letGo();
    });
    EXPECT_EQ(stopped.exitStatus, 128 + c.signal) << stopped.out << stopped.err;
    EXPECT_EQ(stopped.out, summaryHead(1, 1, 0, 0, 5) + "\nwindow 2 w0002: stopped: " + c.end +
                               "\nwindows run: stopped by " + c.name + "; the same command goes on\n");
    EXPECT_TRUE(windowComplete(plan.dir, plan.windows[0]));
    EXPECT_EQ(countedLines(plan.path(1, "fort.93")), 0);
    EXPECT_GT(fileSize(plan.path(1, "fort.12")), 0);
    for (std::size_t i = 2; i < plan.windows.size(); ++i) {
      EXPECT_EQ(fileSize(plan.path(i, "fort.12")), 0);
      EXPECT_EQ(fileSize(plan.path(i, "varnel.out")), -1);
    }

    const RunResult resumed = runWith(toolPath("varnel-tool"), {plan.dir});
    EXPECT_EQ(resumed.exitStatus, 0) << resumed.out << resumed.err;
    EXPECT_EQ(resumed.out, summaryHead(kWindows, 5, 0, 0, 0) + "\n");
    EXPECT_EQ(planBytes(plan.dir), undisturbedBytes());
  }
}

// A signal to one run alone, the runner going on: that window fails with
// the run's diagnostic, the others complete, and the next runner trims the
// cut window and runs it again.
TEST(WindowsRunInterruptionTest, ARunKilledOnItsOwnFailsItsWindowUntilTheNextRunnerResumesIt) {
  if (!shimBuilt()) GTEST_SKIP() << "no fault shim in a sanitizer build";
  // SIGKILL leaves no diagnostic: the line says where the window stands.
  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    Plan plan;
    StallingTool stalling(plan.path(1), callAfterFirstBlock(plan.path(1)));
    const RunResult r = runWith(stalling.tool, {plan.dir, "-j", "1"}, [&](pid_t runner) {
      const pid_t run = stalling.waitForStall(runner, plan.path(1));
      if (run < 0) return;
      ::kill(run, sig);
      if (sig == SIGKILL) return;
      const std::uint64_t bit = std::uint64_t{1} << (SIGTERM - 1);
      for (;;) {
        const SignalState s = signalStateOf(run);
        if (s.gone || (s.blocked & bit ? (s.pending & bit) != 0 : (s.pending & bit) == 0)) break;
        ::usleep(1000);
      }
      stalling.letGo();
    });
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    const std::string what =
        sig == SIGTERM ? "status 1: varnel: error (78): process killed (SIGTERM)"
                       : "ended by SIGKILL (stopped part way: " + std::to_string(fileSize(plan.path(1, "fort.12"))) +
                             " bytes past the count, which the same command cuts before it runs the window again)";
    EXPECT_EQ(r.out, summaryHead(5, 5, 0, 1, 0) + "\nwindow 2 w0002: failed: " + what + "\n");
    EXPECT_EQ(countedLines(plan.path(1, "fort.93")), 0);
    EXPECT_GT(fileSize(plan.path(1, "fort.12")), 0);

    const RunResult resumed = runWith(toolPath("varnel-tool"), {plan.dir});
    EXPECT_EQ(resumed.exitStatus, 0) << resumed.out << resumed.err;
    EXPECT_EQ(resumed.out, summaryHead(kWindows, 1, 0, 0, 0) + "\n");
    EXPECT_EQ(planBytes(plan.dir), undisturbedBytes());
  }
}

// A file system that refuses the window lock (no lock service) gives no
// guard against a second runner: the window fails, and nothing runs in it.
TEST(WindowsRunInterruptionTest, AWindowLockTheFileSystemRefusesFailsTheWindowUntouched) {
  if (!shimBuilt()) GTEST_SKIP() << "no fault shim in a sanitizer build";
  const auto runner = [](const std::string& dir, const EnvVars& env) {
    RunOptions o;
    o.args = {"windows", "run", dir, "--task", "1"};
    EnvVars all = {{"LD_PRELOAD", VARNEL_FAULT_SHIM}};
    all.insert(all.end(), env.begin(), env.end());
    return runProgram(toolPath("varnel-tool"), "", all, o);
  };
  // The runner's calls up to the lock, counted on a plan whose window is
  // already complete (so that no run adds calls of its own to the log).
  long lockCall = 0;
  {
    Plan counted;
    ASSERT_EQ(runWith(toolPath("varnel-tool"), {counted.dir, "--task", "1"}).exitStatus, 0);
    const std::string log = counted.scratch.file("calls.log");
    ASSERT_EQ(runner(counted.dir, {{"VARNEL_FAULT_COUNT", log}}).exitStatus, 0);
    int lockFd = -1;
    for (const ShimCall& c : numberedShimCalls(readFile(log))) {
      if (c.name == "open" && c.detail == counted.path(0, "window.lock")) lockFd = c.fd;
      if (lockFd >= 0 && c.fd == lockFd && c.name == "fcntl" && c.detail == "lock-wr") {
        lockCall = c.n;
        break;
      }
    }
    ASSERT_GT(lockCall, 0);
  }
  Plan plan;
  const auto before = planBytes(plan.dir);
  const RunResult r = runner(plan.dir, {{"VARNEL_FAULT_AT", std::to_string(lockCall)}, {"VARNEL_FAULT_ERRNO", std::to_string(ENOLCK)}});
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "windows run: 1 window: 0 complete (0 run now), 0 busy, 1 failed, 0 not done\nwindow 1 w0001: failed: " +
                       plan.path(0, "window.lock") + ": the file system refuses the lock: No locks available\n");
  EXPECT_EQ(planBytes(plan.dir), before);
  EXPECT_EQ(fileSize(plan.path(0, "varnel.out")), -1);
}

// Every run fails at its last sync, the directory's after the new control
// file was renamed into place: the files look complete, but the run said
// they may not be stored. No success until they are: the runner names each
// window failed, and the next runner stores them and counts them complete.
TEST(WindowsRunInterruptionTest, ARunFailingAtItsLastSyncIsNoSuccessUntilItsFilesAreStored) {
  if (!shimBuilt()) GTEST_SKIP() << "no fault shim in a sanitizer build";
  Plan plan;
  ScratchDir bin;
  const std::string tool = bin.file("varnel-tool");
  writeFile(tool, readFile(toolPath("varnel-tool")));
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  writeFile(bin.file("varnel"), "#!/bin/sh\nexport LD_PRELOAD='" + std::string(VARNEL_FAULT_SHIM) +
                                    "' VARNEL_FAULT_SYNC_AT=3\nexec '" + varnelPath() + "' \"$@\"\n");
  ASSERT_EQ(::chmod(bin.file("varnel").c_str(), 0755), 0);

  const RunResult failing = runWith(tool, {plan.dir});
  EXPECT_EQ(failing.exitStatus, 1) << failing.out << failing.err;
  std::string expected = summaryHead(0, 0, 0, kWindows, 0) + "\n";
  for (std::size_t i = 0; i < plan.windows.size(); ++i)
    expected += "window " + std::to_string(i + 1) + " " + plan.windows[i].directory +
                ": failed: status 38: varnel: severe (38): error during write, unit 93, file " +
                plan.path(i, "fort.93") +
                " (its files are whole, but may not be on the disk: the next 'windows run' stores them)\n";
  EXPECT_EQ(failing.out, expected);

  const RunResult stored = runWith(toolPath("varnel-tool"), {plan.dir});
  EXPECT_EQ(stored.exitStatus, 0) << stored.out << stored.err;
  EXPECT_EQ(stored.out, summaryHead(kWindows, 0, 0, 0, 0) + "\n");
  std::map<std::string, std::string> files = planBytes(plan.dir), undisturbed = undisturbedBytes();
  // The runs that failed said so in their console files; the lines and the
  // control records are an undisturbed plan's.
  for (auto* m : {&files, &undisturbed})
    std::erase_if(*m, [](const auto& f) { return f.first.ends_with("varnel.err") || f.first.ends_with("varnel.out"); });
  EXPECT_EQ(files, undisturbed);
}

// Whether the whole of `path` can be locked for writing, asked until it can
// (true) or for a minute (false); takes no lock.
bool waitUntilUnlocked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = false;
  for (int i = 0; i < 6000 && !free; ++i) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    free = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_UNLCK;
    if (!free) ::usleep(10000);
  }
  ::close(fd);
  return free;
}

// Two runners on one plan: the second finds the window the first holds
// busy and runs the others; the first, let go, runs no window the second
// ran. Each window is run once: the runs add up to the windows, and every
// line file holds its window once.
TEST(WindowsRunInterruptionTest, TwoRunnersOnOnePlanNeverRunAWindowTwice) {
  if (!shimBuilt()) GTEST_SKIP() << "no fault shim in a sanitizer build";
  Plan plan;
  StallingTool stalling(plan.path(1), callAfterFirstBlock(plan.path(1)));
  RunResult second;
  const RunResult first = runWith(stalling.tool, {plan.dir, "-j", "1"}, [&](pid_t runner) {
    if (stalling.waitForStall(runner, plan.path(1)) < 0) return;
    // Window 1's run has ended, but its runner holds the window until it has
    // judged what the run left, which a loaded machine may still be doing.
    ASSERT_TRUE(waitUntilUnlocked(plan.path(0, "window.lock")));
    second = runWith(toolPath("varnel-tool"), {plan.dir, "-j", "2"});
    stalling.letGo();
  });
  EXPECT_EQ(second.exitStatus, 6) << second.out << second.err;
  EXPECT_EQ(second.out, summaryHead(5, 4, 1, 0, 0) + "\nwindow 2 w0002: busy: " + plan.path(1, "window.lock") +
                            ": another runner holds it\n");
  EXPECT_EQ(first.exitStatus, 0) << first.out << first.err;
  EXPECT_EQ(first.out, summaryHead(kWindows, 2, 0, 0, 0) + "\n");
  EXPECT_EQ(planBytes(plan.dir), undisturbedBytes());
}

// The progress line: on a terminal, once the runner has run a second (here
// held in window 2), with the windows done; erased before the summary.
TEST(WindowsRunInterruptionTest, OnATerminalTheProgressLineCountsTheWindowsDoneAndIsErased) {
  if (!shimBuilt()) GTEST_SKIP() << "no fault shim in a sanitizer build";
  Plan plan;
  StallingTool stalling(plan.path(1), callAfterFirstBlock(plan.path(1)));
  RunOptions o;
  o.onTerminal = {2};
  const RunResult r = runWith(
      stalling.tool, {plan.dir, "-j", "1"},
      [&](pid_t runner) {
        if (stalling.waitForStall(runner, plan.path(1)) < 0) return;
        ::usleep(1'600'000);  // past the second after which the line shows
        stalling.letGo();
      },
      o);
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.terminal;
  EXPECT_EQ(r.out, summaryHead(kWindows, kWindows, 0, 0, 0) + "\n");
  const std::string shown = "\r\033[Kvarnel-tool: 1 of 6 windows, ";
  const std::size_t at = r.terminal.find(shown);
  ASSERT_NE(at, std::string::npos) << r.terminal;
  EXPECT_NE(r.terminal.find(" M lines/s, ", at), std::string::npos) << r.terminal;
  EXPECT_NE(r.terminal.find(" left", at), std::string::npos) << r.terminal;
  EXPECT_EQ(r.terminal.substr(r.terminal.size() - 4), "\r\033[K");
}

}  // namespace
}  // namespace varnel::testing
