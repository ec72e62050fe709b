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
// to 4 of `path` (a lock of an open file description names no process);
// false after about 30 s.
bool waitForRunLock(const std::string& path, pid_t pid) {
  bool held = false;
  for (int i = 0; i < 30000 && !held; ++i) {
    const pid_t holder = lockHolder(path);
    held = holder == pid || holder == -1;
    if (!held) ::usleep(1000);
  }
  return held;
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

// A run stopped by SIGTERM in the middle of its window leaves its lines
// beyond NLINES and the control file as it was; lines check --control finds
// them, lines trim cuts them, and the window run again gives the bytes of a
// run that was never stopped.
TEST(VarnelToolWithRuns, AStoppedRunIsTrimmedAndItsRerunMatchesAnUndisturbedRun) {
  RunFiles undisturbed;
  prepareLongWindow(undisturbed);
  const RunResult u = runVarnel(undisturbed.dir);
  ASSERT_EQ(u.exitStatus, 0) << u.err;
  const std::string expectedLines = readFile(undisturbed.lines);

  RunFiles f;
  prepareLongWindow(f);
  const std::string controlBefore = readFile(f.control);
  RunOptions o;
  o.timeoutSeconds = 120;
  o.whileRunning = [&](pid_t pid) {
    // Some lines of the window are in, the rest not yet.
    for (int i = 0; i < 60000 && fileSize(f.lines) <= 3 * 40 + 40 * 100; ++i) ::usleep(500);
    ::kill(pid, SIGTERM);
  };
  const RunResult stopped = runVarnel(f.dir, {}, o);
  ASSERT_EQ(stopped.exitStatus, 1) << stopped.err;
  const std::int64_t stoppedSize = fileSize(f.lines);
  ASSERT_GT(stoppedSize, 3 * 40);
  ASSERT_LT(stoppedSize, static_cast<std::int64_t>(expectedLines.size())) << "the run was not stopped midway";
  ASSERT_EQ(stoppedSize % 40, 0);
  ASSERT_EQ(readFile(f.control), controlBefore);

  const RunResult check = tool({"lines", "check", f.lines, "--control", f.control});
  EXPECT_EQ(check.exitStatus, 3) << check.out << check.err;
  const std::string beyond = f.lines + ": offset 120: beyond the count: records 4 to " +
                             std::to_string(stoppedSize / 40) + " (";
  EXPECT_NE(check.out.find(beyond), std::string::npos) << check.out;

  const RunResult dry = tool({"lines", "trim", f.lines, "--control", f.control, "--dry-run"});
  EXPECT_EQ(dry.exitStatus, 0) << dry.err;
  EXPECT_EQ(fileSize(f.lines), stoppedSize);
  const RunResult trim = tool({"lines", "trim", f.lines, "--control", f.control});
  EXPECT_EQ(trim.exitStatus, 0) << trim.err;
  EXPECT_EQ(readFile(f.lines), threePackedLines());
  EXPECT_EQ(readFile(f.control), controlBefore);

  const RunResult again = runVarnel(f.dir);
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(again.out, u.out);
  EXPECT_EQ(readFile(f.lines), expectedLines);
  EXPECT_EQ(readFile(f.control), readFile(undisturbed.control));
}

// While a run holds its files, trim cuts nothing and names the run.
TEST(VarnelToolWithRuns, TrimIsRefusedWhileARunHoldsTheFiles) {
  WindowRun f;
  writeFile(f.lines, threePackedLines() + threePackedLines());
  ControlRecord c = controlFor(499.0, 499.5, 1);
  c.NLINES = 3;
  f.writeControl(c);
  const std::string before = readFile(f.lines);
  RunResult trim;
  std::string duringRun;
  const HeldRun h = runHeldAtFirstLine(f, [&](pid_t) {
    trim = tool({"lines", "trim", f.lines, "--control", f.control});
    duringRun = readFile(f.lines);
    EXPECT_EQ(trim.err, "varnel-tool: " + lockedText(f.control));
  });
  EXPECT_EQ(trim.exitStatus, 1);
  EXPECT_EQ(trim.out, "");
  EXPECT_EQ(duringRun, before);
  EXPECT_EQ(h.run.exitStatus, 0) << h.run.err;
}

}  // namespace
}  // namespace varnel::testing
