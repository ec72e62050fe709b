// The companion tool next to running varnel: an edit of the control file and
// a run exclude each other through the run's lock, a list rewritten under a
// run leaves the run reading the old one, and a stopped or failing writer
// leaves no temporary file behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/source_generator.h"
#include "support/diagnostics.h"
#include "support/run_fixtures.h"
#include "support/sanitizer.h"

namespace varnel::testing {
namespace {


RunResult tool(const std::vector<std::string>& args) { return runTool("varnel-tool", args); }

// The four files of a run whose window holds a few lines of a sparse list.
using WindowRun = SmallRun;

// What a run does to the files of a WindowRun when nothing disturbs it.
struct Undisturbed {
  RunResult run;
  std::string lines, control;
};
Undisturbed undisturbedRun(const std::string& controlBytes) {
  WindowRun f;
  writeFile(f.control, controlBytes);
  Undisturbed u;
  u.run = runVarnel(f.dir);
  u.lines = readFile(f.lines);
  u.control = readFile(f.control);
  return u;
}

// The holder of a conflicting lock on bytes 1 to 4 of `path`, as F_GETLK
// shows it: a process id for a process-owned lock, -1 for a lock of an open
// file description, 0 when the bytes are free.
pid_t lockHolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 1;
  fl.l_len = 4;
  const bool asked = fd >= 0 && ::fcntl(fd, F_GETLK, &fl) == 0;
  if (fd >= 0) ::close(fd);
  return asked && fl.l_type != F_UNLCK ? fl.l_pid : 0;
}

// Polls until process `pid` holds the write lock that a run takes on bytes 1
// to 4 of `path`; false after about 30 s.
bool waitForRunLock(const std::string& path, pid_t pid) {
  for (int i = 0; i < 30000; ++i) {
    if (holdsFileLock(pid, path, F_WRLCK)) return true;
    ::usleep(1000);
  }
  return false;
}

// What a varnel-tool command refused by the run's lock on `path` says.
std::string lockedText(const std::string& path) {
  const pid_t holder = lockHolder(path);
  return path + ": locked by " + (holder > 0 ? "process " + std::to_string(holder) : std::string("another process")) +
         " (a varnel run or another varnel-tool command holds the file until it ends); nothing changed\n";
}

// Reads `fd` (non-blocking) until every writer has closed the FIFO (about
// 30 s at most), dropping the first `skip` bytes.
std::string drainFifo(int fd, std::size_t skip) {
  std::string out;
  char buffer[4096];
  for (int idle = 0; idle < 30000;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;  // every writer has closed it
    ::usleep(1000);
    ++idle;
  }
  return out.substr(skip < out.size() ? skip : out.size());
}

// A run held at its first console line: the console units name a FIFO that
// the test has filled to the brim, so the run's first console write waits
// after it has connected and locked its files and read record 1, before it
// reads any other record or writes anything. (The open itself never waits:
// the test holds the reading end.) `meanwhile` runs then; afterwards the
// FIFO is drained and the run goes on to its end.
struct HeldRun {
  RunResult run;
  std::string console;
};
template <typename Meanwhile>
HeldRun runHeldAtFirstLine(const RunFiles& f, Meanwhile meanwhile) {
  const std::string fifo = f.dir.file("console");
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(reader, 0);
  EXPECT_GE(filler, 0);
  std::size_t filled = 0;
  const std::string block(4096, '#');
  for (ssize_t n; (n = ::write(filler, block.data(), block.size())) > 0;)
    filled += static_cast<std::size_t>(n);
  HeldRun h;
  RunOptions o;
  o.timeoutSeconds = 60;
  o.whileRunning = [&](pid_t pid) {
    const bool held = waitForRunLock(f.control, pid);
    EXPECT_TRUE(held) << "the run never locked " << f.control;
    if (held) meanwhile(pid);
    ::close(filler);
    filler = -1;
    h.console = drainFifo(reader, filled);
  };
  h.run = runVarnel(f.dir, {{"FOR_PRINT", fifo}, {"FORT6", fifo}}, o);
  if (filler >= 0) ::close(filler);
  ::close(reader);
  ::unlink(fifo.c_str());
  return h;
}

TEST(VarnelToolWithRuns, ControlSetIsRefusedWhileARunHoldsTheFileAndTheRunsCountLands) {
  WindowRun f;
  const std::string before = readFile(f.control);
  const Undisturbed expected = undisturbedRun(before);
  ASSERT_EQ(expected.run.exitStatus, 0) << expected.run.err;
  ASSERT_GT(expected.lines.size(), readFile(f.lines).size());

  RunResult set;
  std::string duringRun;
  const HeldRun h = runHeldAtFirstLine(f, [&](pid_t) {
    set = tool({"control", "set", f.control, "IFPRED=5"});
    duringRun = readFile(f.control);
    EXPECT_EQ(set.err, "varnel-tool: " + lockedText(f.control));
  });
  EXPECT_EQ(set.exitStatus, 1);
  EXPECT_EQ(set.out, "");
  EXPECT_EQ(duringRun, before);
  EXPECT_EQ(h.run.exitStatus, 0) << h.run.err;
  EXPECT_EQ(h.console, expected.run.out);
  EXPECT_EQ(readFile(f.lines), expected.lines);
  EXPECT_EQ(readFile(f.control), expected.control);
}

// Runs and edits started together, at staggered moments: each pair ends in
// one of three ways, and in none is the run's count or the edit lost.
TEST(VarnelToolWithRuns, ControlSetRacingRunsNeverLosesTheCountOrTheEdit) {
  auto withEdit = [](std::string control) {
    const std::int32_t ifpred = 5;
    std::memcpy(&control[4 + 2796], &ifpred, 4);
    return control;
  };
  const std::string original = readFile(WindowRun().control);
  const std::string edited = withEdit(original);
  const Undisturbed fromOriginal = undisturbedRun(original);
  const Undisturbed fromEdited = undisturbedRun(edited);
  ASSERT_EQ(fromOriginal.run.exitStatus, 0) << fromOriginal.run.err;
  ASSERT_EQ(fromEdited.run.exitStatus, 0) << fromEdited.run.err;

  for (int trial = 0; trial < 48; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    WindowRun f;
    const std::string oldLines = readFile(f.lines);
    RunResult set;
    RunOptions o;
    o.whileRunning = [&](pid_t) {
      // Spreads the edit over the run's start, where it connects the control file.
      ::usleep(static_cast<useconds_t>(250 * trial));
      set = tool({"control", "set", f.control, "IFPRED=5"});
    };
    const RunResult run = runVarnel(f.dir, {}, o);
    const std::string lines = readFile(f.lines);
    const std::string control = readFile(f.control);
    if (run.exitStatus == 0 && set.exitStatus == 0) {
      // The edit came first and the run read it, or the run had ended.
      EXPECT_TRUE(control == fromEdited.control || control == withEdit(fromOriginal.control));
      EXPECT_EQ(lines, fromEdited.lines);
    } else if (run.exitStatus == 0 && set.exitStatus == 1) {
      EXPECT_NE(set.err.find(": locked by "), std::string::npos) << set.err;
      EXPECT_EQ(control, fromOriginal.control);
      EXPECT_EQ(lines, fromOriginal.lines);
    } else if (run.exitStatus == 13 && set.exitStatus == 0) {
      const std::string diagnostic =
          "varnel: Resource temporarily unavailable\n"
          "varnel: severe (269): An other process has this file locked for shared/exclusive use, unit 93, file " +
          f.control + "\n";
      EXPECT_EQ(run.err.substr(0, diagnostic.size()), diagnostic);
      EXPECT_EQ(control, edited);
      EXPECT_EQ(lines, oldLines);
    } else {
      ADD_FAILURE() << "run status " << run.exitStatus << ", control set status " << set.exitStatus << "\n"
                    << run.err << set.err;
    }
    EXPECT_EQ(f.dir.entries(), (std::vector<std::string>{"fort.11", "fort.12", "fort.14", "fort.93"}));
  }
}

TEST(VarnelToolWithRuns, SourceGenerateUnderARunLeavesTheRunReadingTheOldList) {
  WindowRun f;
  const Undisturbed expected = undisturbedRun(readFile(f.control));
  ASSERT_EQ(expected.run.exitStatus, 0) << expected.run.err;
  ScratchDir elsewhere;
  // The sparse list's holes read as KWL 0, which no list holds: the tool
  // takes it for a file of no known kind, replaced only when forced.
  const std::vector<std::string> options = {"--records", "1000", "--seed", "3", "--force"};
  std::vector<std::string> args = {"source", "generate", elsewhere.file("list")};
  args.insert(args.end(), options.begin(), options.end());
  ASSERT_EQ(tool(args).exitStatus, 0);

  RunResult generate;
  const HeldRun h = runHeldAtFirstLine(f, [&](pid_t) {
    args[2] = f.list;
    generate = tool(args);
  });
  EXPECT_EQ(generate.exitStatus, 0) << generate.err;
  EXPECT_EQ(readFile(f.list), readFile(elsewhere.file("list")));
  EXPECT_EQ(h.run.exitStatus, 0) << h.run.err;
  EXPECT_EQ(h.console, expected.run.out);
  EXPECT_EQ(readFile(f.lines), expected.lines);
  EXPECT_EQ(readFile(f.control), expected.control);
  EXPECT_EQ(f.dir.entries(), (std::vector<std::string>{"fort.11", "fort.12", "fort.14", "fort.93"}));
}

// The line file or control file of a run in progress is not replaced, not
// even with --force: the run's lines would go under no name.
TEST(VarnelToolWithRuns, SourceGenerateNeverReplacesAFileARunHolds) {
  WindowRun f;
  const Undisturbed expected = undisturbedRun(readFile(f.control));
  ASSERT_EQ(expected.run.exitStatus, 0) << expected.run.err;
  std::vector<RunResult> generated;
  std::vector<std::string> during;
  const HeldRun h = runHeldAtFirstLine(f, [&](pid_t) {
    for (const std::string& target : {f.lines, f.control}) {
      generated.push_back(tool({"source", "generate", target, "--records", "1000", "--force"}));
      during.push_back(readFile(target));
    }
  });
  ASSERT_EQ(generated.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string target = i == 0 ? f.lines : f.control;
    SCOPED_TRACE(target);
    EXPECT_EQ(generated[i].exitStatus, 1);
    EXPECT_EQ(generated[i].err, "varnel-tool: " + target +
                                    ": locked by another process (a varnel run or another varnel-tool command "
                                    "holds the file until it ends): not replaced, nothing written\n");
  }
  EXPECT_EQ(h.run.exitStatus, 0) << h.run.err;
  EXPECT_EQ(readFile(f.lines), expected.lines);
  EXPECT_EQ(readFile(f.control), expected.control);
  EXPECT_EQ(f.dir.entries(), (std::vector<std::string>{"fort.11", "fort.12", "fort.14", "fort.93"}));
}

// The list a stopped or failing `source generate` was to replace is left as
// it was, and its temporary file is gone: every signal whose default action
// ends the program, and a write beyond the file size limit.
TEST(VarnelToolWithRuns, StoppedOrFailingSourceGenerateLeavesNoTemporaryFile) {
  struct Case {
    std::string what;
    int signal;  // sent once the temporary file is there; 0: none
    std::int64_t sizeLimit = 0;  // RLIMIT_FSIZE in bytes, 0: none
  };
  std::vector<Case> cases = {
      {"SIGINT", SIGINT},     {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP},   {"SIGQUIT", SIGQUIT},
      {"SIGUSR1", SIGUSR1},   {"SIGUSR2", SIGUSR2}, {"SIGALRM", SIGALRM}, {"SIGPIPE", SIGPIPE},
      {"SIGXCPU", SIGXCPU},   {"SIGPROF", SIGPROF}, {"SIGRTMIN", SIGRTMIN},
      {"the file size limit", 0, 64 << 10},
  };
  // The sanitizer's runtime takes these itself and ends the program its own way.
  if (!underSanitizer()) cases.insert(cases.end(), {{"SIGSEGV", SIGSEGV}, {"SIGABRT", SIGABRT}});
  const std::vector<SourceLineRecord> oldList = {{11407565, 1, 2}, {11407566, 3, 4}, {18420681, 5, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string list = dir.file("list");
    toolkit::writeExplicitList(list, oldList);
    const std::string before = readFile(list);
    RunOptions o;
    o.timeoutSeconds = 60;
    // A full-size list, several hundred megabytes, takes long enough to be stopped.
    o.args = {"source", "generate", list};
    o.limits = {{RLIMIT_CORE, 0}};
    if (c.sizeLimit > 0) o.limits.push_back({RLIMIT_FSIZE, c.sizeLimit});
    bool sawTemporary = false;
    if (c.signal != 0)
      o.whileRunning = [&](pid_t pid) {
        for (int i = 0; i < 30000 && !sawTemporary; ++i) {
          for (const std::string& name : dir.entries())
            sawTemporary = sawTemporary || name.rfind(".list.", 0) == 0;
          if (!sawTemporary) ::usleep(1000);
        }
        ::kill(pid, c.signal);
      };
    const RunResult r = runProgram(toolPath("varnel-tool"), dir.path(), {}, o);
    if (c.signal != 0) {
      EXPECT_TRUE(sawTemporary);
      EXPECT_EQ(r.termSignal, c.signal) << r.exitStatus << " " << r.err;
    } else {
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_EQ(r.err.rfind("varnel-tool: " + list + ": cannot write " + dir.path() + "/.list.", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(": File too large\n"), std::string::npos) << r.err;
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"list"});
    EXPECT_EQ(readFile(list), before);
  }
}

}  // namespace
}  // namespace varnel::testing

namespace varnel::testing {
namespace {

// Three packed line records, built byte by byte: 32, LINEPOS n, FACTOR 1.5,
// 534, VALUE 2.0, three terms, ZEROREAL 0.0, 32.
std::string threePackedLines() {
  std::string bytes;
  auto word = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  for (std::uint32_t n = 1; n <= 3; ++n) {
    word(32), word(n), word(0x3fc00000), word(534), word(0x40000000);
    word(0x2e03f0ff), word(0x09a6274c), word(0x1a71c901), word(0), word(32);
  }
  return bytes;
}

// The files of a run whose window takes a second or so on the shared list,
// after three lines that NLINES counts.
void prepareLongWindow(RunFiles& f) {
  f.useSharedList();
  ControlRecord c = controlFor(1000.0, 1060.0, 1);
  c.NLINES = 3;
  f.writeControl(c);
  writeFile(f.lines, threePackedLines());
}

RunResult toolIn(const RunFiles& f, const std::vector<std::string>& args) {
  return runTool("varnel-tool", args, f.dir.path());
}

// A run of prepareLongWindow's files stopped by SIGTERM part way through its
// window: the line file holds the three counted records and k of the
// window's lines, the control file is as it was.
std::int64_t stopPartWay(const RunFiles& f, std::int64_t windowBytes) {
  RunOptions o;
  o.timeoutSeconds = 120;
  o.whileRunning = [&](pid_t pid) {
    // Some lines of the window are in, the rest not yet.
    for (int i = 0; i < 60000 && fileSize(f.lines) <= 3 * 40 + 40 * 100; ++i) ::usleep(500);
    ::kill(pid, SIGTERM);
  };
  const RunResult stopped = runVarnel(f.dir, {}, o);
  EXPECT_EQ(stopped.exitStatus, 1) << stopped.err;
  const std::int64_t size = fileSize(f.lines);
  EXPECT_GT(size, 3 * 40);
  EXPECT_LT(size, 3 * 40 + windowBytes) << "the run was not stopped midway";
  EXPECT_EQ(size % 40, 0);
  return (size - 3 * 40) / 40;
}

struct LongWindowRun {
  RunResult run;
  std::string lines, control;
  std::int64_t windowLines = 0;
};
LongWindowRun undisturbedLongWindow() {
  RunFiles u;
  prepareLongWindow(u);
  LongWindowRun r;
  r.run = runVarnel(u.dir);
  r.lines = readFile(u.lines);
  r.control = readFile(u.control);
  r.windowLines = static_cast<std::int64_t>(r.lines.size() / 40) - 3;
  return r;
}

// A run stopped by SIGTERM in the middle of its window leaves its lines
// beyond NLINES and the control file as it was; lines check --control finds
// them to be the window's first lines, lines trim (finding the list as the
// run does, in its working directory) cuts them, and the window run again
// gives the bytes of a run that was never stopped.
TEST(VarnelToolWithRuns, AStoppedRunIsTrimmedAndItsRerunMatchesAnUndisturbedRun) {
  const LongWindowRun u = undisturbedLongWindow();
  ASSERT_EQ(u.run.exitStatus, 0) << u.run.err;

  RunFiles f;
  prepareLongWindow(f);
  const std::string controlBefore = readFile(f.control);
  const std::int64_t k = stopPartWay(f, u.windowLines * 40);
  ASSERT_EQ(readFile(f.control), controlBefore);

  const RunResult check = toolIn(f, {"lines", "check", f.lines, "--control", f.control});
  EXPECT_EQ(check.exitStatus, 3) << check.out << check.err;
  EXPECT_NE(check.out.find(f.lines + ": offset 120: beyond the count: records 4 to " + std::to_string(3 + k) + " ("),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find(" nm): the first " + std::to_string(k) + " lines of the window that " + f.control +
                           " names, as a run of it appends them: what a run that stopped part way leaves "
                           "('varnel-tool lines trim' cuts them)\n"),
            std::string::npos)
      << check.out;

  const RunResult dry = toolIn(f, {"lines", "trim", f.lines, "--control", f.control, "--dry-run"});
  EXPECT_EQ(dry.exitStatus, 0) << dry.err;
  EXPECT_EQ(fileSize(f.lines), 3 * 40 + 40 * k);
  const RunResult trim = toolIn(f, {"lines", "trim", f.lines, "--control", f.control});
  EXPECT_EQ(trim.exitStatus, 0) << trim.err;
  EXPECT_EQ(readFile(f.lines), threePackedLines());
  EXPECT_EQ(readFile(f.control), controlBefore);

  const RunResult again = runVarnel(f.dir);
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(again.out, u.run.out);
  EXPECT_EQ(readFile(f.lines), u.lines);
  EXPECT_EQ(readFile(f.control), u.control);
}

// The window run again on top of a stopped run, without a trim: the records
// past the count are the last k of the second run, which trim must not cut.
// check names what happened, and the way back it gives (count set back,
// every line of both runs cut on the user's word, the window run again)
// ends with the bytes of a run never stopped.
TEST(VarnelToolWithRuns, ARerunOnTopOfAStoppedRunIsRefusedAndTheWayBackRestoresTheBytes) {
  const LongWindowRun u = undisturbedLongWindow();
  ASSERT_EQ(u.run.exitStatus, 0) << u.run.err;
  const std::int64_t N = u.windowLines;

  RunFiles f;
  prepareLongWindow(f);
  const std::int64_t k = stopPartWay(f, N * 40);
  const RunResult rerun = runVarnel(f.dir);
  ASSERT_EQ(rerun.exitStatus, 0) << rerun.err;
  const std::string lines = readFile(f.lines), control = readFile(f.control);
  ASSERT_EQ(static_cast<std::int64_t>(lines.size()), 40 * (3 + k + N));

  const std::string both = std::to_string(40 * (k + N));
  const std::string what = "records 4 to " + std::to_string(3 + k) + " are the first " + std::to_string(k) +
                           " lines of the window that " + f.control +
                           " names, left by a run of it that stopped, and records " + std::to_string(4 + k) +
                           " to " + std::to_string(3 + k + N) +
                           " the whole window again, of a run made on top of them without a trim between; NLINES " +
                           std::to_string(3 + N) + " counts the 3 records before them and that run's " +
                           std::to_string(N) + " lines, " + std::to_string(k) + " records short of the file";
  const std::string wayBack = "to go back to the 3 records before them: 'varnel-tool control set " + f.control +
                              " NLINES=3', then 'varnel-tool lines trim " + f.lines + " --control " + f.control +
                              " --cut-bytes " + both + "', then run the window again";
  const RunResult check = toolIn(f, {"lines", "check", f.lines, "--control", f.control});
  EXPECT_EQ(check.exitStatus, 5) << check.out << check.err;
  EXPECT_NE(check.out.find(" nm): " + what + "; 'varnel-tool lines trim' does not cut them; " + wayBack + "\n"),
            std::string::npos)
      << check.out;
  const RunResult trim = toolIn(f, {"lines", "trim", f.lines, "--control", f.control});
  EXPECT_EQ(trim.exitStatus, 1);
  EXPECT_EQ(trim.out, "");
  EXPECT_NE(trim.err.find(" nm): " + what + ": nothing cut; " + wayBack + "\n"), std::string::npos) << trim.err;
  EXPECT_EQ(readFile(f.lines), lines);
  EXPECT_EQ(readFile(f.control), control);

  // The way back, step by step; with the count set back, check tells the
  // two runs apart from the other side.
  ASSERT_EQ(toolIn(f, {"control", "set", f.control, "NLINES=3"}).exitStatus, 0);
  const RunResult recheck = toolIn(f, {"lines", "check", f.lines, "--control", f.control});
  EXPECT_EQ(recheck.exitStatus, 5) << recheck.out;
  EXPECT_NE(recheck.out.find(" nm): records 4 to " + std::to_string(3 + k) + " are the first " + std::to_string(k) +
                             " lines of the window that " + f.control + " names, and records " +
                             std::to_string(4 + k) + " to " + std::to_string(3 + k + N) +
                             " the window again from its start: a run of it was made on top of one that stopped, "
                             "without a trim between; 'varnel-tool lines trim' does not cut them; to go back to the "
                             "count: 'varnel-tool lines trim " + f.lines + " --control " + f.control +
                             " --cut-bytes " + both + "', then run the window again\n"),
            std::string::npos)
      << recheck.out;
  const std::string counted = readFile(f.control);
  const RunResult wrongCount =
      toolIn(f, {"lines", "trim", f.lines, "--control", f.control, "--cut-bytes", std::to_string(40 * (k + N) - 40)});
  EXPECT_EQ(wrongCount.exitStatus, 1);
  EXPECT_NE(wrongCount.err.find(": " + both + " bytes, not the " + std::to_string(40 * (k + N) - 40) +
                                " that --cut-bytes confirms: nothing cut\n"),
            std::string::npos)
      << wrongCount.err;
  EXPECT_EQ(readFile(f.lines), lines);
  const RunResult cut = toolIn(f, {"lines", "trim", f.lines, "--control", f.control, "--cut-bytes", both});
  EXPECT_EQ(cut.exitStatus, 0) << cut.err;
  EXPECT_EQ(readFile(f.lines), threePackedLines());
  EXPECT_EQ(readFile(f.control), counted);
  const RunResult again = runVarnel(f.dir);
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(readFile(f.lines), u.lines);
  EXPECT_EQ(readFile(f.control), u.control);
}

// A short window of the shared list, 500 to 500.02 nm in air, run once
// after the three counted records: the records it appended.
std::string shortWindowRun(RunFiles& f) {
  ControlRecord c = controlFor(500.0, 500.02, 0);
  c.NLINES = 3;
  f.writeControl(c);
  writeFile(f.lines, threePackedLines());
  const RunResult r = runVarnel(f.dir);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  const std::string lines = readFile(f.lines);
  EXPECT_GT(lines.size(), 120u + 40 * 1000);
  return lines.substr(120);
}

// A control file saved after an earlier window names that window: what later
// runs appended is none of its beginning, and nothing of it is cut, unless
// it is that window alone, whole, as a run stopped before its count leaves it.
TEST(VarnelToolWithRuns, AnOlderControlFileCutsOnlyItsOwnWindow) {
  struct Case {
    const char* what;
    bool sameWindowAgain;  // the older file's window run once more first
    bool otherWindow;      // then another window
    std::string said;      // after "beyond the count: ...: "
    bool cut = false;      // the window again, alone: cut back to the older count
  };
  RunFiles probe;
  probe.useSharedList();
  const std::int64_t N = static_cast<std::int64_t>(shortWindowRun(probe).size() / 40);
  const std::string n = std::to_string(N);
  const std::string older = "OLDER";
  const Case cases[] = {
      // Their wavelengths on the older file's grid would be wrong: none are shown.
      {"another window", false, true,
       "beyond the count: records " + std::to_string(4 + N) +
           " to LAST: they are not the start of the window that OLDER names: record " + std::to_string(4 + N) +
           " holds LINEPOS "},
      {"the same window", true, false,
       "they are the whole of the window that OLDER names, all " + n +
           " lines, as a run of it appends them: what a run that stopped before it counted them leaves "
           "('varnel-tool lines trim' cuts them)\n",
       true},
      {"the same window, then another", true, true,
       "records " + std::to_string(4 + N) + " to " + std::to_string(3 + 2 * N) +
           " are the whole of the window that OLDER names (" + n + " lines), and "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunFiles f;
    f.useSharedList();
    shortWindowRun(f);
    writeFile(f.dir.file(older), readFile(f.control));
    if (c.sameWindowAgain) {
      ASSERT_EQ(runVarnel(f.dir).exitStatus, 0);
    }
    if (c.otherWindow) {
      ControlRecord next = toolkit::loadControlFile(f.control).record;
      next.WLBEG = 600.0;
      next.WLEND = 600.02;
      f.writeControl(next);
      ASSERT_EQ(runVarnel(f.dir).exitStatus, 0);
    }
    const std::string lines = readFile(f.lines), olderBytes = readFile(f.dir.file(older));
    std::string said = c.said;
    if (const std::size_t at = said.find("LAST"); at != std::string::npos)
      said.replace(at, 4, std::to_string(lines.size() / 40));
    const RunResult check = toolIn(f, {"lines", "check", f.lines, "--control", older});
    EXPECT_EQ(check.exitStatus, c.cut ? 3 : 5) << check.out;
    EXPECT_NE(check.out.find(said), std::string::npos) << check.out;
    const RunResult trim = toolIn(f, {"lines", "trim", f.lines, "--control", older});
    EXPECT_EQ(readFile(f.dir.file(older)), olderBytes);
    if (c.cut) {
      EXPECT_EQ(trim.exitStatus, 0) << trim.err;
      EXPECT_EQ(readFile(f.lines), lines.substr(0, static_cast<std::size_t>(40 * (3 + N))));
      continue;
    }
    EXPECT_EQ(trim.exitStatus, 1);
    EXPECT_EQ(trim.out, "");
    EXPECT_EQ(trim.err.rfind("varnel-tool: " + f.lines + ": offset " + std::to_string(40 * (3 + N)) +
                                 ": beyond the count: records " + std::to_string(4 + N) + " to ",
                             0),
              0u)
        << trim.err;
    EXPECT_NE(trim.err.find(said.substr(0, said.find(';'))), std::string::npos) << trim.err;
    EXPECT_NE(trim.err.find(": nothing cut; "), std::string::npos) << trim.err;
    EXPECT_EQ(readFile(f.lines), lines);
  }
}

// What a crash or a cut write leaves at the end: cut when its bytes are the
// start of the window's next record, refused otherwise, on the bytes of a
// real run of the window.
TEST(VarnelToolWithRuns, ATornOrZeroFilledTailIsCutOnlyWhenItStartsTheNextRecord) {
  RunFiles ok;
  ok.useSharedList();
  const std::string window = shortWindowRun(ok);
  std::string flipped = window.substr(200, 17);
  flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
  const std::string guide = "see \"Lines past the count\" in the user's guide";
  // Zero bytes hold no line: the advice is the cut of all past the count.
  const auto cutAll = [](std::size_t bytes) {
    return "nothing past the count holds more than a rerun appends: cut it with 'varnel-tool lines trim fort.12 "
           "--control fort.93 --cut-bytes " +
           std::to_string(bytes) + "', then run the window again";
  };
  struct Case {
    const char* what;
    std::string tail;  // after the three counted records
    int checkStatus;
    std::string said;    // check: what follows "beyond the count: ", up to the advice
    std::string advice;  // when not cut
  };
  const Case cases[] = {
      {"five lines and 17 bytes of the sixth", window.substr(0, 217), 3,
       " and a torn record of 17 bytes: the first 5 lines of the window that fort.93 names and the start of its "
       "line 6, as a run of it appends them: what a run that stopped part way leaves ('varnel-tool lines trim' "
       "cuts them)\n",
       ""},
      {"three bytes of the first", window.substr(0, 3), 3,
       "a torn record of 3 bytes: the start of the first line of the window that fort.93 names, as a run of it "
       "appends them: what a run that stopped part way leaves ('varnel-tool lines trim' cuts them)\n",
       ""},
      {"17 bytes that are not the sixth line's", window.substr(0, 200) + flipped, 5,
       " and a torn record of 17 bytes: records 4 to 8 are the first 5 lines of the window that fort.93 names, but "
       "record 9 differs from the window's line 6 at its byte 11",
       guide},
      {"zero bytes after five lines", window.substr(0, 200) + std::string(100, '\0'), 5,
       ": records 4 to 8 are the first 5 lines of the window that fort.93 names, but the 100 bytes from offset 320 "
       "(record 9 on) are zero bytes, what a crash leaves where writes never reached the disk, not the bytes of "
       "the window's line 6",
       cutAll(300)},
      {"zero bytes from within the sixth line", window.substr(0, 220) + std::string(20, '\0'), 5,
       ": records 4 to 8 are the first 5 lines of the window that fort.93 names, but the 20 bytes from offset 340 "
       "(byte 21 of record 9 on) are zero bytes, what a crash leaves where writes never reached the disk, not the "
       "bytes of the window's line 6",
       cutAll(240)},
      {"zero bytes alone", std::string(40, '\0'), 5,
       ": they are not the start of the window that fort.93 names: the 40 bytes from offset 120 (record 4 on) are "
       "zero bytes, what a crash leaves where writes never reached the disk, not the bytes of the window's line 1",
       cutAll(40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunFiles f;
    f.useSharedList();
    ControlRecord control = controlFor(500.0, 500.02, 0);
    control.NLINES = 3;
    f.writeControl(control);
    const std::string before = threePackedLines() + c.tail;
    writeFile(f.lines, before);
    const std::string controlBytes = readFile(f.control);
    const RunResult check = toolIn(f, {"lines", "check", "fort.12", "--control", "fort.93"});
    EXPECT_EQ(check.exitStatus, c.checkStatus) << check.out;
    const std::string said =
        c.checkStatus == 3 ? c.said : c.said + "; 'varnel-tool lines trim' does not cut them; " + c.advice + "\n";
    EXPECT_NE(check.out.find(said), std::string::npos) << check.out;
    const RunResult trim = toolIn(f, {"lines", "trim", "fort.12", "--control", "fort.93"});
    EXPECT_EQ(readFile(f.control), controlBytes);
    if (c.checkStatus == 3) {
      EXPECT_EQ(trim.exitStatus, 0) << trim.err;
      EXPECT_EQ(trim.out.rfind("fort.12: cut " + std::to_string(c.tail.size()) + " bytes from offset 120: ", 0), 0u)
          << trim.out;
      EXPECT_EQ(readFile(f.lines), threePackedLines());
      continue;
    }
    EXPECT_EQ(trim.exitStatus, 1);
    EXPECT_EQ(trim.err.rfind("varnel-tool: fort.12: offset 120: beyond the count: ", 0), 0u) << trim.err;
    EXPECT_NE(trim.err.find(c.said + ": nothing cut; " + c.advice + "\n"), std::string::npos) << trim.err;
    EXPECT_EQ(readFile(f.lines), before);
    if (c.advice == guide) continue;
    // The advice followed: the files of a run never stopped.
    const RunResult cut = toolIn(f, {"lines", "trim", "fort.12", "--control", "fort.93", "--cut-bytes",
                                     std::to_string(c.tail.size())});
    EXPECT_EQ(cut.exitStatus, 0) << cut.err;
    ASSERT_EQ(runVarnel(f.dir).exitStatus, 0);
    EXPECT_EQ(readFile(f.lines), threePackedLines() + window);
  }
}

// Without the list, or with a file that is not it, nothing shows what the
// records past the count are, and nothing is cut; FORT11 names the list
// as it does for a run.
TEST(VarnelToolWithRuns, TrimWithoutTheListCutsNothing) {
  RunFiles ok;
  ok.useSharedList();
  const std::string window = shortWindowRun(ok);
  struct Case {
    const char* what;
    std::vector<std::string> extra;  // after FILE --control CONTROL
    bool elsewhere;                  // the tool started in another directory
    EnvVars env;
    std::string tail;  // after the three counted records
    std::string why;   // "" : cut
  };
  ScratchDir elsewhere;
  const Case cases[] = {
      {"no fort.11 where the tool starts", {}, true, {}, window.substr(0, 400),
       "the list cannot be read (" + elsewhere.file("fort.11") + ": cannot open: No such file or directory), so "
       "nothing shows that they are lines of the window that CONTROL names (--list names the list)"},
      {"--list naming no file", {"--list", "nothere"}, false, {}, window.substr(0, 400),
       "the list cannot be read (nothere: cannot open: No such file or directory), so nothing shows that they are "
       "lines of the window that CONTROL names"},
      {"--list naming the control file", {"--list", "CONTROL"}, false, {}, window.substr(0, 400),
       "the list cannot be read (CONTROL: looks like a control file (a record of 2848 body bytes), not a source "
       "line list), so nothing shows"},
      {"--list naming the line file", {"--list", "LINES"}, false, {}, window.substr(0, 400),
       "the list cannot be read (LINES: looks like a line file (13 records of 40 bytes), not a source line list)"},
      {"FORT11 naming the list", {}, true, {{"FORT11", sharedListPath()}}, window.substr(0, 400), ""},
      {"--list naming the list", {"--list", sharedListPath()}, true, {}, window.substr(0, 400), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunFiles f;
    f.useSharedList();
    ControlRecord control = controlFor(500.0, 500.02, 0);
    control.NLINES = 3;
    f.writeControl(control);
    const std::string before = threePackedLines() + c.tail;
    writeFile(f.lines, before);
    auto named = [&](std::string s) {
      for (const auto& [from, to] : {std::pair{std::string("CONTROL"), f.control}, std::pair{std::string("LINES"), f.lines}})
        for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
      return s;
    };
    std::vector<std::string> args = {"lines", "trim", f.lines, "--control", f.control};
    for (const std::string& a : c.extra) args.push_back(named(a));
    RunOptions o;
    o.args = args;
    const RunResult trim =
        runProgram(toolPath("varnel-tool"), c.elsewhere ? elsewhere.path() : f.dir.path(), c.env, o);
    if (c.why.empty()) {
      EXPECT_EQ(trim.exitStatus, 0) << trim.err;
      EXPECT_EQ(readFile(f.lines), threePackedLines());
      continue;
    }
    EXPECT_EQ(trim.exitStatus, 1);
    EXPECT_EQ(trim.out, "");
    EXPECT_EQ(trim.err.rfind("varnel-tool: " + f.lines + ": offset 120: beyond the count: records 4 to 13 (", 0), 0u)
        << trim.err;
    EXPECT_NE(trim.err.find(" nm): " + named(c.why)), std::string::npos) << trim.err;
    EXPECT_EQ(readFile(f.lines), before);
  }
}

// While a run holds its files, check says the result is provisional and
// trim cuts nothing and names the run.
TEST(VarnelToolWithRuns, WhileARunHoldsTheFilesCheckIsProvisionalAndTrimCutsNothing) {
  WindowRun f;
  writeFile(f.lines, threePackedLines() + threePackedLines());
  ControlRecord c = controlFor(499.0, 499.5, 1);
  c.NLINES = 3;
  f.writeControl(c);
  const std::string before = readFile(f.lines);
  RunResult trim, check;
  std::string duringRun;
  // The run's open-file-description locks name no process.
  const HeldRun h = runHeldAtFirstLine(f, [&](pid_t) {
    check = tool({"lines", "check", f.lines, "--control", f.control});
    EXPECT_EQ(check.out, f.lines + ": 6 packed line records; " + f.control + " counts 3 (NLINES)\n" + f.lines +
                             ": a varnel run or a varnel-tool command holds " + f.lines + " and " + f.control +
                             ": it may be appending, counting or cutting now, so this result is provisional; "
                             "check again when it has ended\n");
    trim = tool({"lines", "trim", f.lines, "--control", f.control});
    duringRun = readFile(f.lines);
    EXPECT_EQ(trim.err, "varnel-tool: " + lockedText(f.control));
  });
  EXPECT_EQ(check.exitStatus, 6) << check.err;
  EXPECT_EQ(trim.exitStatus, 1);
  EXPECT_EQ(trim.out, "");
  EXPECT_EQ(duringRun, before);
  EXPECT_EQ(h.run.exitStatus, 0) << h.run.err;
}

}  // namespace
}  // namespace varnel::testing
