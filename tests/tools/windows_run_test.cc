// `varnel-tool windows run` on plans of a few small windows of the shared
// list: what a plan run to its end holds, windows that fail, and one window
// alone as a job array's task. Interruptions: tests/fault.

#include <fcntl.h>
#include <ftw.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/run_harness.h"
#include "support/window_plans.h"

namespace varnel::testing {
namespace {

RunResult windowsRun(const std::vector<std::string>& args, const RunOptions& base = {}, const EnvVars& env = {}) {
  RunOptions o = base;
  o.args = {"windows", "run"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  return runProgram(toolPath("varnel-tool"), "", env, o);
}

// Six windows of 2 nm: each run takes a few milliseconds.
struct SmallPlan {
  ScratchDir scratch;
  std::string dir = scratch.file("plan");
  std::vector<PlanLine> windows;
  explicit SmallPlan(int count = 6, const std::string& end = "512") {
    makePlan(dir, "500", end, count);
    windows = planLines(dir);
  }
  std::string file(std::size_t i, const std::string& name) const { return windowDir(dir, windows[i]) + "/" + name; }
};

// Each window run alone by hand: a plain varnel, unbuffered, in a copy of
// the window as the plan made it. The shell that starts the runner names
// other files for the units, as one exports them for a window by hand:
// every window's run still takes its own directory's files.
TEST(WindowsRunTest, APlanRunToItsEndEqualsEachWindowRunAloneByHand) {
  SmallPlan plan;
  ASSERT_EQ(plan.windows.size(), 6u);
  std::vector<std::unique_ptr<ScratchDir>> byHand;
  for (std::size_t i = 0; i < plan.windows.size(); ++i) {
    byHand.push_back(std::make_unique<ScratchDir>());
    const ScratchDir& d = *byHand.back();
    ASSERT_EQ(::symlink(sharedListPath().c_str(), d.file("fort.11").c_str()), 0);
    for (const char* name : {"fort.12", "fort.14", "fort.93"}) writeFile(d.file(name), readFile(plan.file(i, name)));
  }

  const ScratchDir shell;
  EnvVars named;
  for (const char* unit : {"FORT11", "FORT12", "FORT14", "FORT93", "FORT0", "FORT6", "FOR_PRINT"})
    named.push_back({unit, shell.file(unit)});
  const RunResult r = windowsRun({plan.dir, "-j", "3"}, {}, named);
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  for (const auto& [unit, file] : named) EXPECT_EQ(fileSize(file), -1) << unit;
  EXPECT_EQ(r.out, "windows run: 6 windows: 6 complete (6 run now), 0 busy, 0 failed, 0 not done\n");
  EXPECT_EQ(r.err, "");

  std::int64_t appended = 0;
  for (std::size_t i = 0; i < plan.windows.size(); ++i) {
    SCOPED_TRACE(plan.windows[i].directory);
    const RunResult alone = runVarnel(*byHand[i]);
    ASSERT_EQ(alone.exitStatus, 0) << alone.err;
    for (const char* name : {"fort.12", "fort.14", "fort.93"})
      EXPECT_EQ(readFile(plan.file(i, name)), readFile(byHand[i]->file(name))) << name;
    EXPECT_EQ(readFile(plan.file(i, "varnel.out")), alone.out);
    EXPECT_EQ(readFile(plan.file(i, "varnel.err")), alone.err);
    EXPECT_EQ(fileSize(plan.file(i, "fort.12")), plan.windows[i].bytes);
    appended += fileSize(plan.file(i, "fort.12"));
  }
  EXPECT_GT(appended, 0);

  // Again: no window runs twice, so no console file comes back.
  const auto before = planBytes(plan.dir);
  for (std::size_t i = 0; i < plan.windows.size(); ++i) ASSERT_EQ(::unlink(plan.file(i, "varnel.out").c_str()), 0);
  const RunResult again = windowsRun({plan.dir});
  EXPECT_EQ(again.exitStatus, 0) << again.out << again.err;
  EXPECT_EQ(again.out, "windows run: 6 windows: 6 complete (0 run now), 0 busy, 0 failed, 0 not done\n");
  EXPECT_EQ(planBytes(plan.dir), before);
  for (std::size_t i = 0; i < plan.windows.size(); ++i) EXPECT_EQ(fileSize(plan.file(i, "varnel.out")), -1);
}

// Every run fails on the file-size limit part way through its window; the
// summary names each, nothing counted is lost, and once the limit is gone
// the same command finishes the plan as if nothing had happened.
TEST(WindowsRunTest, ARunStoppedByAFullDiskIsNamedAndTheSameCommandLaterFinishesThePlan) {
  SmallPlan undisturbed(3, "506");
  ASSERT_EQ(windowsRun({undisturbed.dir}).exitStatus, 0);
  SmallPlan plan(3, "506");
  RunOptions limited;
  limited.limits = {{RLIMIT_FSIZE, 1 << 20}};
  const RunResult r = windowsRun({plan.dir, "-j", "2"}, limited);
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  const std::vector<std::string> lines = summaryWindowLines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(plan.windows[i].directory);
    const std::string message = "varnel: severe (38): error during write, unit 12, file " + plan.file(i, "fort.12");
    EXPECT_EQ(lines[i], "window " + std::to_string(i + 1) + " " + plan.windows[i].directory +
                            ": failed: status 38: " + message);
    EXPECT_NE(readFile(plan.file(i, "varnel.err")).find("\n" + message + "\n"), std::string::npos);
    EXPECT_EQ(countedLines(plan.file(i, "fort.93")), 0);
    EXPECT_EQ(fileSize(plan.file(i, "fort.12")) % 40, 0);
  }
  EXPECT_EQ(firstLine(r.out), "windows run: 3 windows: 0 complete (0 run now), 0 busy, 3 failed, 0 not done");

  const RunResult resumed = windowsRun({plan.dir});
  EXPECT_EQ(resumed.exitStatus, 0) << resumed.out << resumed.err;
  EXPECT_EQ(resumed.out, "windows run: 3 windows: 3 complete (3 run now), 0 busy, 0 failed, 0 not done\n");
  EXPECT_EQ(planBytes(plan.dir), planBytes(undisturbed.dir));
}

// A file system the first run fills up: its summary line still names the
// run's diagnostic, though no byte was left for varnel.err when the run
// failed; the windows after it are not run on a file system without room,
// and say so. With room again the same command finishes the plan.
TEST(WindowsRunTest, ARunThatFillsTheFileSystemIsNamedByItsDiagnostic) {
  SmallPlan undisturbed(3, "506");
  ASSERT_EQ(windowsRun({undisturbed.dir}).exitStatus, 0);
  ScratchDir d;
  const std::string small = d.file("small");
  ASSERT_EQ(::mkdir(small.c_str(), 0777), 0);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  const std::string dir = small + "/plan";
  ASSERT_EQ(runTool("varnel-tool", {"windows", "plan", dir, "--list", sharedListPath(), "--range", "500", "506",
                                    "--count", "3", "--force"})
                .exitStatus,
            0);
  const auto before = planBytes(dir);

  // Each window appends more than the file system holds.
  const RunResult r = windowsRun({dir, "-j", "1"});
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  const auto noRoom = [&](const char* w) {
    return dir + "/" + w + "/varnel.err: no room for the run's diagnostic: No space left on device; not run";
  };
  EXPECT_EQ(r.out, "windows run: 3 windows: 0 complete (0 run now), 0 busy, 3 failed, 0 not done\n"
                   "window 1 w0001: failed: status 38: varnel: severe (38): error during write, unit 12, file " +
                       dir + "/w0001/fort.12\n"
                       "window 2 w0002: failed: " + noRoom("w0002") + "\n"
                       "window 3 w0003: failed: " + noRoom("w0003") + "\n");
  EXPECT_EQ(countedLines(dir + "/w0001/fort.93"), 0);
  EXPECT_EQ(fileSize(dir + "/w0001/fort.12") % 40, 0);
  const auto after = planBytes(dir);
  for (const char* w : {"w0002", "w0003"})
    for (const char* f : {"/fort.12", "/fort.93"})
      EXPECT_TRUE(after.at(w + std::string(f)) == before.at(w + std::string(f))) << w << f;

  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0) << std::strerror(errno);
  const RunResult resumed = windowsRun({dir});
  EXPECT_EQ(resumed.exitStatus, 0) << resumed.out << resumed.err;
  EXPECT_TRUE(planBytes(dir) == planBytes(undisturbed.dir));
}

// A window whose list is gone fails before any run; the other windows
// complete, and the failed one's files stay as they were.
TEST(WindowsRunTest, AWindowWithoutItsListFailsAloneAndKeepsItsFiles) {
  SmallPlan plan(3, "506");
  ASSERT_EQ(::unlink(plan.file(1, "fort.11").c_str()), 0);
  const std::string control = readFile(plan.file(1, "fort.93"));
  const RunResult r = windowsRun({plan.dir});
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  const std::vector<std::string> lines = summaryWindowLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0], "window 2 w0002: failed: " + plan.file(1, "fort.11") +
                          ": cannot reach the list: No such file or directory");
  EXPECT_EQ(firstLine(r.out), "windows run: 3 windows: 2 complete (2 run now), 0 busy, 1 failed, 0 not done");
  EXPECT_EQ(readFile(plan.file(1, "fort.93")), control);
  EXPECT_EQ(fileSize(plan.file(1, "fort.12")), 0);
  EXPECT_TRUE(windowComplete(plan.dir, plan.windows[0]));
  EXPECT_TRUE(windowComplete(plan.dir, plan.windows[2]));
}

// --task: the window alone, whatever its neighbours are; a complete one is
// not run again, a held one is busy and left alone.
TEST(WindowsRunTest, ATaskRunsItsWindowAloneAndLeavesAHeldOneAlone) {
  SmallPlan plan(4, "508");
  const RunResult first = windowsRun({plan.dir, "--task", "2"});
  EXPECT_EQ(first.exitStatus, 0) << first.out << first.err;
  EXPECT_EQ(first.out, "windows run: 1 window: 1 complete (1 run now), 0 busy, 0 failed, 0 not done\n");
  EXPECT_TRUE(windowComplete(plan.dir, plan.windows[1]));
  for (std::size_t i : {0u, 2u, 3u}) EXPECT_EQ(fileSize(plan.file(i, "varnel.out")), -1);

  ASSERT_EQ(::unlink(plan.file(1, "varnel.out").c_str()), 0);
  const RunResult again = windowsRun({plan.dir, "--task", "2"});
  EXPECT_EQ(again.exitStatus, 0) << again.out << again.err;
  EXPECT_EQ(again.out, "windows run: 1 window: 1 complete (0 run now), 0 busy, 0 failed, 0 not done\n");
  EXPECT_EQ(fileSize(plan.file(1, "varnel.out")), -1);

  struct Held {
    const char* what;
    std::size_t window;
    const char* file;
    off_t start, len;
  };
  // Another runner's lock on the lock file; a run's (or a command's) lock
  // on the line file.
  for (const Held& h : {Held{"another runner", 2, "window.lock", 0, 0}, Held{"a run", 3, "fort.12", 1, 4}}) {
    SCOPED_TRACE(h.what);
    const auto before = planBytes(plan.dir);
    LockHolder holder(plan.file(h.window, h.file), F_WRLCK, h.start, h.len);
    ASSERT_GT(holder.pid, 0);
    const std::string task = std::to_string(h.window + 1);
    const RunResult busy = windowsRun({plan.dir, "--task", task});
    EXPECT_EQ(busy.exitStatus, 6) << busy.out << busy.err;
    EXPECT_EQ(firstLine(busy.out), "windows run: 1 window: 0 complete (0 run now), 1 busy, 0 failed, 0 not done");
    const std::vector<std::string> lines = summaryWindowLines(busy.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("window " + task + " " + plan.windows[h.window].directory + ": busy: ", 0), 0u)
        << lines[0];
    EXPECT_EQ(planBytes(plan.dir), before);
    EXPECT_EQ(fileSize(plan.file(h.window, "varnel.out")), -1);
  }

  const RunResult outside = windowsRun({plan.dir, "--task", "5"});
  EXPECT_EQ(outside.exitStatus, 2);
  EXPECT_EQ(outside.err, "varnel-tool: --task 5: the plan has windows 1 to 4\n");
  EXPECT_EQ(outside.out, "");
}

// Variables left over from a run by hand (the user's guide exports FORT11)
// that name a run's files: no window's run takes them, so each window's
// lines and count stay in its directory, the files they name are not
// touched, and a failed window's diagnostic still reaches the summary.
TEST(WindowsRunTest, VariablesThatNameARunsFilesReachNoWindow) {
  SmallPlan plan(2, "504");
  ASSERT_EQ(::unlink(plan.file(1, "fort.14").c_str()), 0);
  ScratchDir elsewhere;
  EnvVars env;
  std::map<std::string, std::string> before;
  for (const char* name : {"FORT0", "FORT6", "FOR_PRINT", "FORT12", "FORT14", "FORT93"}) {
    const std::string path = elsewhere.file(name);
    // The first window's files, so that a run that took them would succeed.
    const std::string bytes = std::string(name) == "FORT93" ? readFile(plan.file(0, "fort.93")) : "";
    writeFile(path, bytes);
    before[path] = bytes;
    env.push_back({name, path});
  }
  env.push_back({"FORT11", sharedListPath()});

  RunOptions o;
  o.args = {"windows", "run", plan.dir, "-j", "1"};
  const RunResult r = runProgram(toolPath("varnel-tool"), "", env, o);
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "windows run: 2 windows: 1 complete (1 run now), 0 busy, 1 failed, 0 not done\n"
                   "window 2 w0002: failed: status 29: varnel: severe (29): file not found, unit 14, file " +
                       plan.file(1, "fort.14") + "\n");
  EXPECT_TRUE(windowComplete(plan.dir, plan.windows[0]));
  EXPECT_NE(readFile(plan.file(0, "varnel.out")), "");
  for (const auto& [path, bytes] : before) EXPECT_TRUE(readFile(path) == bytes) << path << " changed";
  EXPECT_EQ(countedLines(plan.file(1, "fort.93")), 0);
  EXPECT_EQ(fileSize(plan.file(1, "fort.12")), 0);
}

// More runs at once than the runner's descriptors can hold: it runs as
// many as they allow, and no window fails for want of one.
TEST(WindowsRunTest, RunsAtOnceStayWithinTheLimitOfOpenFiles) {
  SmallPlan plan(8, "508");
  RunOptions limited;
  limited.limits = {{RLIMIT_NOFILE, 20}};
  const RunResult r = windowsRun({plan.dir, "-j", "8"}, limited);
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "windows run: 8 windows: 8 complete (8 run now), 0 busy, 0 failed, 0 not done\n");
  EXPECT_EQ(r.err, "varnel-tool: note: 1 run at once, not 8: as many as the limit of 20 open files (ulimit -n) allows\n");
  for (const PlanLine& w : plan.windows) EXPECT_TRUE(windowComplete(plan.dir, w)) << w.directory;
}

// Standard output or error appended to a file of the plan (`>>
// w0001/fort.12`): refused before anything runs, so that no summary or
// message lands in a window's files or the manifest.
TEST(WindowsRunTest, AStreamOntoAFileOfThePlanIsRefusedWithNothingRun) {
  SmallPlan plan(2, "504");
  struct Case {
    const char* command;
    int stream;
    std::string file;  // relative to the plan
  };
  const Case cases[] = {
      {"run", 1, "w0001/fort.12"},
      {"run", 2, "w0002/fort.93"},
      {"check", 1, "windows.plan"},
      {"check", 2, "w0001/window.lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.stream) + ">> " + c.file);
    const std::string path = plan.dir + "/" + c.file;
    const std::string manifest = readFile(plan.dir + "/windows.plan");
    const auto before = planBytes(plan.dir);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    RunOptions o;
    o.args = {"windows", c.command, plan.dir};
    o.streams = {{c.stream, fd}};
    const RunResult r = runProgram(toolPath("varnel-tool"), "", {}, o);
    ::close(fd);
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    if (c.stream == 1)
      EXPECT_EQ(r.err, "varnel-tool: standard output: is " + path +
                           ", a file of the plan: what the command prints would land in it; nothing done\n");
    else
      EXPECT_EQ(r.out, "");
    EXPECT_TRUE(planBytes(plan.dir) == before);
    EXPECT_EQ(readFile(plan.dir + "/windows.plan"), manifest);
    EXPECT_EQ(fileSize(plan.file(0, "window.lock")), 0);
    EXPECT_EQ(fileSize(plan.file(0, "varnel.out")), -1);
  }
}

// A limit on processes that a start runs into while runs go on: the window
// waits for one of them to end instead of failing, and the plan completes.
TEST(WindowsRunTest, AWindowWaitsForAProcessInsteadOfFailing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user held to a limit of processes";
  constexpr unsigned kUser = 54321;  // an id no other process runs as
  {
    // A root whose directories bar other users (a chroot made with mode
    // 0700, say) lets that user run nothing.
    RunOptions probe;
    probe.user = kUser;
    probe.args = {"--version"};
    if (runProgram(toolPath("varnel-tool"), "/", {}, probe).exitStatus != 0)
      GTEST_SKIP() << "user " << kUser << " cannot run varnel-tool here (a directory on its path bars it)";
  }
  SmallPlan plan(4, "504");
  ASSERT_EQ(::nftw(plan.scratch.path().c_str(),
                   [](const char* path, const struct stat*, int, FTW*) { return ::lchown(path, kUser, kUser); }, 16,
                   FTW_PHYS),
            0);
  RunOptions o;
  o.user = kUser;
  // The runner and one more: a run, or the judge of one that ended.
  o.limits = {{RLIMIT_NPROC, 2}};
  const RunResult r = windowsRun({plan.dir, "-j", "4"}, o);
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "windows run: 4 windows: 4 complete (4 run now), 0 busy, 0 failed, 0 not done\n");
  EXPECT_EQ(r.err, "varnel-tool: note: no more processes can be started (Resource temporarily unavailable): the "
                   "windows left wait for runs to end\n");
  for (const PlanLine& w : plan.windows) EXPECT_TRUE(windowComplete(plan.dir, w)) << w.directory;
}

// A standard stream closed at start: no lock file or console file of a
// window takes its descriptor, so nothing of the runner lands in them.
TEST(WindowsRunTest, AClosedStandardStreamLeavesTheWindowsFilesTheirOwn) {
  for (int closed : {0, 1, 2}) {
    SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
    SmallPlan plan(2, "504");
    RunOptions o;
    o.streams = {{closed, -1}};
    const RunResult r = windowsRun({plan.dir, "-j", "1"}, o);
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    if (closed != 1) {
      EXPECT_EQ(r.out, "windows run: 2 windows: 2 complete (2 run now), 0 busy, 0 failed, 0 not done\n");
    }
    for (std::size_t i = 0; i < plan.windows.size(); ++i) {
      EXPECT_TRUE(windowComplete(plan.dir, plan.windows[i]));
      EXPECT_EQ(fileSize(plan.file(i, "window.lock")), 0);
      EXPECT_EQ(readFile(plan.file(i, "varnel.out")).find("windows run"), std::string::npos);
      EXPECT_EQ(fileSize(plan.file(i, "varnel.err")), 0);
    }
  }
}

}  // namespace
}  // namespace varnel::testing
