// Signals sent to a real run in the middle of a long conversion.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/diagnostics.h"
#include "support/run_fixtures.h"
#include "support/sanitizer.h"

namespace varnel::testing {
namespace {

struct LongRun : RunFiles {
  std::string controlBefore;
  LongRun() {
    useSharedList();
    writeFile(lines, std::string(400, 'L'));
    writeControl(controlFor(400.0, 9000.0, 0));  // most of the list
    controlBefore = readFile(control);
  }
  // Sends `sig` once the line file has started to grow.
  RunResult interrupt(int sig, const EnvVars& env = {}) {
    RunOptions o;
    o.whileRunning = [&](pid_t pid) {
      while (fileSize(lines) < 400 + 40 * 20000) ::usleep(2000);
      ::kill(pid, sig);
    };
    return runVarnel(dir, env, o);
  }
  void expectNothingLost() const {
    const std::int64_t size = fileSize(lines);
    EXPECT_GT(size, 400 + 40 * 20000);
    EXPECT_EQ((size - 400) % 40, 0) << "a torn record at the end";
    // The last appended record is whole: both of its length words are 32.
    const std::string tail = readFile(lines).substr(static_cast<std::size_t>(size - 40));
    EXPECT_EQ(tail.substr(0, 4), std::string("\x20\0\0\0", 4));
    EXPECT_EQ(tail.substr(36), std::string("\x20\0\0\0", 4));
    EXPECT_EQ(readFile(control), controlBefore);
  }
};

TEST(SignalRunTest, InterruptAndTerminationEndWithStatusOneAndLoseNothing) {
  struct Case {
    int sig;
    const char* line;
    const char* buffer;
  };
  const Case cases[] = {
      {SIGINT, "varnel: error (69): process interrupted (SIGINT)\n", "0"},
      {SIGTERM, "varnel: error (78): process killed (SIGTERM)\n", "0"},
      {SIGTERM, "varnel: error (78): process killed (SIGTERM)\n", "1M"},
      // Small blocks: the writer thread is at work when the signal comes.
      {SIGINT, "varnel: error (69): process interrupted (SIGINT)\n", "4K"},
      {SIGTERM, "varnel: error (78): process killed (SIGTERM)\n", "64K"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LongRun f;
    RunResult r = f.interrupt(c.sig, {{"VARNEL_BUFFER", c.buffer}});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err.substr(0, std::string(c.line).size() + 80), std::string(c.line) + kTracebackHeader + "\n");
    f.expectNothingLost();
  }
}

// Bytes the process has read so far (rchar of /proc/<pid>/io), -1 when gone.
std::int64_t bytesRead(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::int64_t value = -1;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

bool twoCpusAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 2;
}

// The threads of `pid` other than its first.
std::vector<std::filesystem::path> helperTasks(pid_t pid) {
  std::vector<std::filesystem::path> tasks;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    if (task.path().filename() != std::to_string(pid)) tasks.push_back(task.path());
  return tasks;
}

// The writer thread of the held blocks, and with blocks of 4096 lines or
// more the conversion helper (neither with VARNEL_WRITER_THREAD=0), block every signal but the faults of their
// own code, so a signal from outside reaches the run's thread, whose
// handler writes the blocks out in order.
TEST(SignalRunTest, HelperThreadsLeaveTheSignalsToTheRunsThread) {
  struct Case {
    const char* buffer;
    const char* writerThread;
    std::size_t helpers;
  };
  const Case cases[] = {{"64K", "1", 1}, {"1M", "1", twoCpusAvailable() ? 2u : 1u}, {"1M", "0", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.buffer) + " VARNEL_WRITER_THREAD=" + c.writerThread);
    LongRun f;
    std::vector<std::uint64_t> masks;
    RunOptions o;
    o.whileRunning = [&](pid_t pid) {
      while (fileSize(f.lines) < 400 + 40 * 20000) ::usleep(2000);
      for (const auto& task : helperTasks(pid)) {
        std::ifstream status(task / "status");
        std::string line;
        while (std::getline(status, line))
          if (line.rfind("SigBlk:", 0) == 0) masks.push_back(std::stoull(line.substr(7), nullptr, 16));
      }
      ::kill(pid, SIGTERM);
    };
    RunResult r = runVarnel(f.dir, {{"VARNEL_BUFFER", c.buffer}, {"VARNEL_WRITER_THREAD", c.writerThread}}, o);
    EXPECT_EQ(r.exitStatus, 1);
    f.expectNothingLost();
    ASSERT_EQ(masks.size(), c.helpers);
    for (std::uint64_t mask : masks) {
      const auto blocked = [&](int sig) { return (mask >> (sig - 1)) & 1; };
      for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGABRT, SIGHUP, SIGPIPE, SIGALRM, SIGUSR1, SIGXFSZ, 34, 64})
        EXPECT_TRUE(blocked(sig)) << sig;
      for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) EXPECT_FALSE(blocked(sig)) << sig;
    }
  }
}

// Equal bytes of two files over the first `n` bytes.
bool samePrefix(const std::string& a, const std::string& b, std::int64_t n) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  for (std::int64_t done = 0; done < n;) {
    const auto chunk = static_cast<std::streamsize>(std::min<std::int64_t>(n - done, 1 << 20));
    if (!x.read(p.data(), chunk) || !y.read(q.data(), chunk)) return false;
    if (std::memcmp(p.data(), q.data(), static_cast<std::size_t>(chunk)) != 0) return false;
    done += chunk;
  }
  return true;
}

// SIGTERM while the run's thread and the conversion helper both convert
// (and the writer writes): the file ends on whole records that are a prefix
// of what an undisturbed run appends, at several moments of the run.
TEST(SignalRunTest, TerminationWhileTwoThreadsConvertWritesAPrefixOfTheUndisturbedLines) {
  if (!twoCpusAvailable()) GTEST_SKIP() << "the conversion helper needs two CPUs";
  const ControlRecord window = controlFor(400.0, 600.0, 1);
  const EnvVars env = {{"VARNEL_BUFFER", "1M"}};
  RunFiles whole;
  whole.useSharedList();
  writeFile(whole.lines, std::string(400, 'L'));
  whole.writeControl(window);
  ASSERT_EQ(runVarnel(whole.dir, env).exitStatus, 0);
  const std::int64_t wholeSize = fileSize(whole.lines);
  ASSERT_GT(wholeSize, 400 + 40 * 4000000);

  for (std::int64_t lines : {200000, 1000000, 3000000}) {
    SCOPED_TRACE(lines);
    RunFiles f;
    f.useSharedList();
    writeFile(f.lines, std::string(400, 'L'));
    f.writeControl(window);
    const std::string controlBefore = readFile(f.control);
    std::size_t helpers = 0;
    RunOptions o;
    o.whileRunning = [&](pid_t pid) {
      while (fileSize(f.lines) < 400 + 40 * lines && processState(pid) != '?' &&
             processState(pid) != 'Z')
        ::usleep(200);
      helpers = helperTasks(pid).size();
      ::kill(pid, SIGTERM);
    };
    RunResult r = runVarnel(f.dir, env, o);
    ASSERT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_EQ(r.err.rfind("varnel: error (78): process killed (SIGTERM)\n", 0), 0u) << r.err;
    EXPECT_EQ(helpers, 2u) << "the writer and the conversion helper";
    const std::int64_t size = fileSize(f.lines);
    EXPECT_GE(size, 400 + 40 * lines);
    EXPECT_LT(size, wholeSize) << "the signal came after the conversion";
    EXPECT_EQ((size - 400) % 40, 0) << "a torn record at the end";
    EXPECT_TRUE(samePrefix(f.lines, whole.lines, size)) << "not a prefix of the undisturbed lines";
    EXPECT_EQ(readFile(f.control), controlBefore);
  }
}

TEST(SignalRunTest, QuitAndSegmentationFaultReportAndEndAsTheyMust) {
  if (underSanitizer()) GTEST_SKIP() << "the sanitizer runtime takes SIGSEGV and SIGABRT itself";
  struct Case {
    int sig;
    const char* line;
    int status, termSignal;
  };
  const Case cases[] = {
      {SIGQUIT, "varnel: error (79): process quit (SIGQUIT)\n", -1, SIGABRT},
      {SIGSEGV, "varnel: severe (174): SIGSEGV, segmentation fault occurred\n", 174, 0},
      {SIGABRT, "varnel: error (76): Abort trap signal\n", -1, SIGABRT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LongRun f;
    RunResult r = f.interrupt(c.sig, {{"VARNEL_BUFFER", "64K"}});
    EXPECT_EQ(r.exitStatus, c.status);
    EXPECT_EQ(r.termSignal, c.termSignal);
    EXPECT_EQ(r.err.substr(0, std::string(c.line).size() + 80), std::string(c.line) + kTracebackHeader + "\n");
    f.expectNothingLost();
  }
}

// Every other signal whose default action ends the process: no diagnostic,
// the status of that signal, and no line lost or torn. The real-time range
// is sampled at both ends.
const int kSilentSignals[] = {SIGHUP,  SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                              SIGXCPU, SIGPIPE, SIGIO,   SIGPWR,  SIGSYS,    SIGTRAP,
                              SIGBUS,  SIGSTKFLT, 34,    50,      64};

TEST(SignalRunTest, UnreportedSignalsEndTheRunByThemselvesAndLoseNothing) {
  ASSERT_EQ(SIGRTMIN, 34);
  ASSERT_EQ(SIGRTMAX, 64);
  for (int sig : kSilentSignals) {
    SCOPED_TRACE(sig);
    LongRun f;
    RunResult r = f.interrupt(sig);
    EXPECT_EQ(r.termSignal, sig);
    EXPECT_EQ(r.err, "");
    f.expectNothingLost();
  }
}

// In the buffered mode the run is stopped while its first block is still
// held: nothing of it is in the file yet. The signal must write it out.
TEST(SignalRunTest, UnreportedSignalsWriteOutTheHeldLinesFirst) {
  for (int sig : kSilentSignals) {
    SCOPED_TRACE(sig);
    LongRun f;
    std::int64_t sizeWhenStopped = -1;
    RunOptions o;
    o.whileRunning = [&](pid_t pid) {
      // 8 MiB of the list read: about a million lines held in a 256 MiB buffer.
      while (bytesRead(pid) >= 0 && bytesRead(pid) < (8 << 20)) ::usleep(1000);
      ::kill(pid, SIGSTOP);
      while (processState(pid) != 'T' && processState(pid) != '?') ::usleep(1000);
      sizeWhenStopped = fileSize(f.lines);
      ::kill(pid, sig);
      ::kill(pid, SIGCONT);
    };
    RunResult r = runVarnel(f.dir, {{"VARNEL_BUFFER", "256M"}}, o);
    EXPECT_EQ(r.termSignal, sig);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(sizeWhenStopped, 400) << "a block was written before the run was stopped";
    f.expectNothingLost();
  }
}

TEST(SignalRunTest, InterruptIgnoredAtStartStaysIgnored) {
  LongRun f;
  writeFile(f.lines, "");
  RunOptions o;
  o.ignoredSignals = {SIGINT};
  o.whileRunning = [&](pid_t pid) {
    while (fileSize(f.lines) < 40 * 20000) ::usleep(2000);
    ::kill(pid, SIGINT);
    ::usleep(100000);
    ::kill(pid, SIGTERM);
  };
  RunResult r = runVarnel(f.dir, {}, o);
  // SIGINT did nothing; the SIGTERM after it ended the run.
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err.rfind("varnel: error (78): process killed (SIGTERM)\n", 0), 0u) << r.err;
}

TEST(SignalRunTest, ClosedPipeOnStandardOutputEndsTheRunByBrokenPipeSilently) {
  LongRun f;
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);  // nobody will ever read
  RunOptions o;
  o.streams = {{1, out[1]}};
  RunResult r = runVarnel(f.dir, {}, o);
  ::close(out[1]);
  EXPECT_EQ(r.termSignal, SIGPIPE);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(f.control), f.controlBefore);
}

}  // namespace
}  // namespace varnel::testing
