// Signals sent to a real run in the middle of a long conversion.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/child_threads.h"
#include "support/diagnostics.h"
#include "support/run_fixtures.h"
#include "support/sanitizer.h"

namespace varnel::testing {
namespace {

struct LongRun : RunFiles {
  std::string controlBefore;
  LongRun() {
    useSharedList();
    writeFile(lines, framedRecord(std::string(392, 'L')));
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
  // Whole records only, each the line of its own source record in order
  // (no gap, no block out of place), and the control record untouched. The
  // first line's record number comes from the run's console.
  void expectNothingLost(const RunResult& r) const {
    const std::int64_t size = fileSize(lines);
    EXPECT_GT(size, 400 + 40 * 20000);
    EXPECT_EQ((size - 400) % 40, 0) << "a torn record at the end";
    EXPECT_EQ(readFile(control), controlBefore);
    const std::size_t mark = r.out.find(" IS FIRST LINE");
    ASSERT_NE(mark, std::string::npos) << r.out;
    const std::int64_t first = std::stoll(r.out.substr(r.out.rfind('\n', mark) + 1, mark));
    std::ifstream out(lines, std::ios::binary), src(list, std::ios::binary);
    out.seekg(400);
    src.seekg((first - 1) * 8);
    char record[40], source[8];
    for (std::int64_t i = 0; i < (size - 400) / 40; ++i) {
      ASSERT_TRUE(out.read(record, 40) && src.read(source, 8)) << i;
      std::int32_t head, tail;
      std::int16_t KVALUE;
      float VALUE;
      std::memcpy(&head, record, 4);
      std::memcpy(&tail, record + 36, 4);
      std::memcpy(&VALUE, record + 16, 4);
      std::memcpy(&KVALUE, source + 4, 2);
      ASSERT_TRUE(head == 32 && tail == 32 && VALUE == static_cast<float>(std::abs(KVALUE)))
          << "record " << i << " of " << (size - 400) / 40 << " is not the line of source record " << first + i;
    }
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
      // Small blocks: the second thread is at work when the signal comes.
      {SIGINT, "varnel: error (69): process interrupted (SIGINT)\n", "4K"},
      {SIGTERM, "varnel: error (78): process killed (SIGTERM)\n", "64K"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LongRun f;
    RunResult r = f.interrupt(c.sig, {{"VARNEL_BUFFER", c.buffer}});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err.substr(0, std::string(c.line).size() + 80), std::string(c.line) + kTracebackHeader + "\n");
    f.expectNothingLost(r);
  }
}

// Terminations at many moments while both threads convert and write: each
// leaves a whole-record prefix of the run's lines. A handler writes blocks
// that the second thread, which runs on meanwhile, may write at the same
// time and follow with its next block.
TEST(SignalRunTest, TerminationsAtManyMomentsOfTwoThreadsLeaveAWholePrefix) {
  for (const char* buffer : {"1M", "64K"}) {
    // The first block is in the file: the next blocks take a fraction of a
    // millisecond each, so the moments are a tenth of one apart.
    for (int delay = 0; delay < 40; ++delay) {
      SCOPED_TRACE(::testing::Message() << buffer << " " << delay * 100 << " us");
      LongRun f;
      RunOptions o;
      o.whileRunning = [&](pid_t pid) {
        while (fileSize(f.lines) < 400 + 40 * 20000) ::usleep(200);
        ::usleep(static_cast<useconds_t>(delay * 100));
        ::kill(pid, SIGTERM);
      };
      RunResult r = runVarnel(f.dir, {{"VARNEL_BUFFER", buffer}}, o);
      EXPECT_EQ(r.exitStatus, 1);
      f.expectNothingLost(r);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// The second thread of the held blocks blocks every signal but the faults
// of its own code (which, blocked, would end the process without a
// handler), so a signal from outside reaches the run's thread, whose
// handler writes the blocks out in order.
TEST(SignalRunTest, SecondThreadLeavesTheSignalsToTheRunsThread) {
  LongRun f;
  std::vector<std::uint64_t> secondMasks;
  RunOptions o;
  o.whileRunning = [&](pid_t pid) {
    while (fileSize(f.lines) < 400 + 40 * 20000) ::usleep(2000);
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      if (task.path().filename() == std::to_string(pid)) continue;
      std::ifstream status(task.path() / "status");
      std::string line;
      while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0) secondMasks.push_back(std::stoull(line.substr(7), nullptr, 16));
    }
    ::kill(pid, SIGTERM);
  };
  RunResult r = runVarnel(f.dir, {{"VARNEL_BUFFER", "64K"}}, o);
  EXPECT_EQ(r.exitStatus, 1);
  f.expectNothingLost(r);
  ASSERT_EQ(secondMasks.size(), 1u) << "one second thread";
  const auto blocked = [&](int sig) { return (secondMasks[0] >> (sig - 1)) & 1; };
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGABRT, SIGHUP, SIGPIPE, SIGALRM, SIGUSR1, SIGXFSZ, 34, 64})
    EXPECT_TRUE(blocked(sig)) << sig;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) EXPECT_FALSE(blocked(sig)) << sig;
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

// Fault signals taken by the second thread of the held blocks at many
// moments (converting, waiting for its turn, writing, stopping): its handler
// sends them on to the run's thread, which alone writes blocks from a
// handler. Each run leaves a whole-record prefix of the undisturbed run's
// bytes, ends with the fault's status and keeps the control record.
TEST(SignalRunTest, FaultsTakenByTheSecondThreadAtManyMomentsLeaveAWholePrefix) {
  if (underSanitizer())
    GTEST_SKIP() << "the sanitizer runtime takes SIGSEGV itself, and warns of a signal taken by a thread it starts";
  struct Run : RunFiles {
    std::string controlBefore;
    Run() {
      useSharedList();
      writeFile(lines, framedRecord(std::string(392, 'L')));  // 400 bytes, one whole record
      writeControl(controlFor(1000.0, 1100.0, 0));  // about 1.8 million lines
      controlBefore = readFile(control);
    }
  };
  Run undisturbed;
  ASSERT_EQ(runVarnel(undisturbed.dir, {{"VARNEL_BUFFER", "64K"}}).exitStatus, 0);
  const std::string all = readFile(undisturbed.lines);
  const std::string controlAfter = readFile(undisturbed.control);

  struct Fault {
    int sig;
    int status, termSignal;
    const char* line;  // nullptr: none
  };
  const Fault faults[] = {
      {SIGSEGV, 174, 0, "varnel: severe (174): SIGSEGV, segmentation fault occurred\n"},
      {SIGILL, 168, 0, "varnel: severe (168): Program Exception - illegal instruction\n"},
      {SIGFPE, 75, 0, "varnel: severe (75): floating-point exception (SIGFPE)\n"},
      {SIGBUS, -1, SIGBUS, nullptr},
  };
  const char* const buffers[] = {"4K", "64K", "1M"};
  for (int trial = 0; trial < 120; ++trial) {
    const Fault& fault = faults[trial % 4];
    const char* buffer = buffers[trial / 4 % 3];
    // Spread over the second thread's life, up to the end of the run.
    const int delay = trial * 397 % 40000;
    SCOPED_TRACE(::testing::Message() << "signal " << fault.sig << ", " << buffer << ", " << delay << " us");
    Run f;
    bool sent = false;
    RunOptions o;
    o.whileRunning = [&](pid_t pid) {
      pid_t second = 0;
      while ((second = otherThreadOf(pid)) == 0 && processState(pid) != 'Z' && processState(pid) != '?')
        ::usleep(50);
      if (second == 0) return;
      ::usleep(static_cast<useconds_t>(delay));
      sent = signalThread(pid, second, fault.sig);
    };
    RunResult r = runVarnel(f.dir, {{"VARNEL_BUFFER", buffer}}, o);
    const std::string kept = readFile(f.lines);
    if (r.exitStatus == 0) {
      // The thread had ended its work first: the undisturbed run, whole.
      EXPECT_TRUE(kept == all) << "exit 0 with " << kept.size() << " of " << all.size() << " bytes";
      EXPECT_EQ(readFile(f.control), controlAfter);
      continue;
    }
    EXPECT_TRUE(sent) << r.err;
    EXPECT_EQ(r.exitStatus, fault.status) << r.err;
    EXPECT_EQ(r.termSignal, fault.termSignal);
    if (fault.line == nullptr) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err.substr(0, std::string(fault.line).size() + 80), fault.line + kTracebackHeader + "\n");
    }
    ASSERT_GE(kept.size(), 400u);
    EXPECT_EQ((kept.size() - 400) % 40, 0u) << "a torn record at the end";
    EXPECT_TRUE(kept.size() <= all.size() && std::memcmp(kept.data(), all.data(), kept.size()) == 0)
        << "not a prefix of the undisturbed run: " << kept.size() << " bytes, first difference at "
        << std::mismatch(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(std::min(kept.size(), all.size())),
                         all.begin())
                   .first -
               kept.begin();
    EXPECT_EQ(readFile(f.control), f.controlBefore);
    if (::testing::Test::HasFailure()) return;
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
    f.expectNothingLost(r);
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
    f.expectNothingLost(r);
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
    f.expectNothingLost(r);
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

// The traceback's image is the file that runs, named at the report: not
// the link it was started by, and still under its old name once deleted.
TEST(SignalRunTest, TracebackNamesTheRunningFileThroughALinkAndAfterItIsDeleted) {
  LongRun f;
  const std::string program = f.dir.file("program-copy");
  std::filesystem::copy_file(varnelPath(), program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const std::string alias = f.dir.file("alias");
  ASSERT_EQ(::symlink("program-copy", alias.c_str()), 0);
  RunOptions o;
  o.whileRunning = [&](pid_t pid) {
    while (fileSize(f.lines) < 400 + 40 * 20000) ::usleep(2000);
    std::filesystem::remove(program);
    ::kill(pid, SIGTERM);
  };
  RunResult r = runProgram(alias, f.dir.path(), {}, o);
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  const std::vector<std::string> lines = linesOf(r.err);
  ASSERT_GE(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[0], "varnel: error (78): process killed (SIGTERM)");
  EXPECT_EQ(lines[1], kTracebackHeader);
  int own = 0;
  for (std::size_t i = 2; i < lines.size(); ++i) own += lines[i].starts_with("program-copy       ");
  EXPECT_GE(own, 2) << r.err;
  EXPECT_EQ(r.err.find("deleted"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("alias"), std::string::npos) << r.err;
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
