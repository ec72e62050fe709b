// Failures of the partner that fills and writes every other block of the
// held line file: the shim numbers the partner's write calls alone
// ("partner" scope); its n-th block is block 2n - 1 of the file, counted
// from 0. The run must end with 38 once the file is cut back to whole
// records, all of them the records a clean run writes first, and leave the
// control record alone.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/child_threads.h"
#include "support/run_fixtures.h"

namespace varnel::testing {
namespace {

bool shimBuilt() { return std::string(VARNEL_FAULT_SHIM).size() > 0; }

// 101 lines of 40 bytes: a block that half a write leaves torn.
constexpr std::int64_t kBlock = 4040;

struct PairedRun : RunFiles {
  PairedRun() {
    useSharedList();
    writeFile(lines, framedRecord(std::string(392, 'L')));
    writeControl(controlFor(1000.0, 1004.0, 0));  // about 112,000 lines
  }
  RunResult run(const EnvVars& extra) {
    EnvVars env = {{"VARNEL_BUFFER", std::to_string(kBlock)}};
    env.insert(env.end(), extra.begin(), extra.end());
    return runVarnel(dir, env);
  }
};

TEST(PairedBlocksFaultTest, PartnersFailedWriteEndsWith38AndLeavesTheWholeRecordsBeforeIt) {
  if (!shimBuilt()) GTEST_SKIP() << "no preload shim in a sanitizer build";
  PairedRun clean;
  ASSERT_EQ(clean.run({}).exitStatus, 0);
  const std::string all = readFile(clean.lines);
  ASSERT_GT(all.size(), 400u + 20 * kBlock);

  struct Case {
    const char* what;
    EnvVars faults;
    int error;
    std::int64_t kept;  // line-file bytes after the 400 old ones
  };
  const Case cases[] = {
      {"its first block fails", {{"VARNEL_FAULT_AT", "1"}}, EIO, 1 * kBlock},
      {"its block 7 fails", {{"VARNEL_FAULT_AT", "7"}, {"VARNEL_FAULT_ERRNO", "ENOSPC"}}, ENOSPC, 13 * kBlock},
      // Half of its block 4 (file block 7) written, 2020 bytes, then the
      // rest refused: 50 lines of it stay.
      {"its block 4 torn",
       {{"VARNEL_FAULT_SHORT_AT", "4"}, {"VARNEL_FAULT_AT", "5"}, {"VARNEL_FAULT_ERRNO", "EFBIG"}},
       EFBIG,
       7 * kBlock + 50 * 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PairedRun f;
    const std::string control = readFile(f.control);
    EnvVars env = {{"LD_PRELOAD", VARNEL_FAULT_SHIM}, {"VARNEL_FAULT_SCOPE", "partner"}};
    env.insert(env.end(), c.faults.begin(), c.faults.end());
    RunResult r = f.run(env);
    expectDiagnostic(r, 38, "error during write, unit 12, file " + f.lines, std::strerror(c.error));
    EXPECT_EQ(readFile(f.lines), all.substr(0, static_cast<std::size_t>(400 + c.kept)));
    EXPECT_EQ(readFile(f.control), control);
  }
}

// Once the partner is stalled (the shim's note exists), the run's thread
// fills its next block and then sleeps in a futex wait for the partner's:
// where /proc shows it. False if it does not get there within 30 seconds.
bool awaitRunsThreadWaiting(pid_t pid, const std::string& note) {
  const std::string calls = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall";
  for (int i = 0; i < 30000; ++i) {
    if (std::filesystem::exists(note)) {
      std::ifstream in(calls);
      long number = -1;
      if (in >> number && number == SYS_futex) return true;
    }
    ::usleep(1000);
  }
  return false;
}

// The image of the preloaded shim as a traceback line shows it.
constexpr const char* kShimImage = "\nlibvarnel_fault_s";

// A signal while the partner is stopped in the middle of writing its block
// and the run's thread waits with the next block full: the handler writes
// both, in order, and nothing after them. A fault taken by the partner
// itself is reported with the partner's traceback (it stands in the shim's
// write) but written out by the run's thread.
TEST(PairedBlocksFaultTest, SignalWritesTheBlockThePartnerHasNotFinished) {
  if (!shimBuilt()) GTEST_SKIP() << "no preload shim in a sanitizer build";
  PairedRun clean;
  ASSERT_EQ(clean.run({}).exitStatus, 0);
  const std::string all = readFile(clean.lines);

  struct Case {
    int sig;
    bool toPartner;
    int status, termSignal;
    const char* line;  // nullptr: no diagnostic
  };
  const Case cases[] = {
      {SIGTERM, false, 1, 0, "varnel: error (78): process killed (SIGTERM)\n"},
      {SIGSEGV, true, 174, 0, "varnel: severe (174): SIGSEGV, segmentation fault occurred\n"},
      {SIGILL, true, 168, 0, "varnel: severe (168): Program Exception - illegal instruction\n"},
      {SIGFPE, true, 75, 0, "varnel: severe (75): floating-point exception (SIGFPE)\n"},
      {SIGBUS, true, -1, SIGBUS, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "signal " << c.sig << (c.toPartner ? " to the partner" : ""));
    PairedRun f;
    const std::string control = readFile(f.control);
    const std::string note = f.dir.file("stalled");
    bool sent = false;
    RunOptions o;
    o.whileRunning = [&](pid_t pid) {
      if (!awaitRunsThreadWaiting(pid, note)) {
        ::kill(pid, SIGKILL);  // fails the case on `sent`
        return;
      }
      sent = c.toPartner ? signalThread(pid, otherThreadOf(pid), c.sig) : ::kill(pid, c.sig) == 0;
    };
    // The partner's third block is block 5 of the file; the run's block 6
    // waits for it.
    RunResult r = runVarnel(f.dir,
                            {{"VARNEL_BUFFER", std::to_string(kBlock)},
                             {"LD_PRELOAD", VARNEL_FAULT_SHIM},
                             {"VARNEL_FAULT_SCOPE", "partner"},
                             {"VARNEL_FAULT_STALL_AT", "3"},
                             {"VARNEL_FAULT_STALL_NOTE", note}},
                            o);
    ASSERT_TRUE(sent);
    EXPECT_EQ(r.exitStatus, c.status) << r.err;
    EXPECT_EQ(r.termSignal, c.termSignal);
    if (c.line == nullptr) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err.substr(0, std::string(c.line).size() + 80), c.line + kTracebackHeader + "\n");
      EXPECT_EQ(r.err.find(kShimImage) != std::string::npos, c.toPartner) << r.err;
    }
    EXPECT_EQ(readFile(f.lines), all.substr(0, static_cast<std::size_t>(400 + 7 * kBlock)));
    EXPECT_EQ(readFile(f.control), control);
  }
}

// The partner faults while the run's handler is at work (here on a
// SIGTERM, waiting for the partner's stalled write): the partner parks, the
// handler stops waiting for it, writes the blocks as it would have and ends
// with the SIGTERM's status and report alone.
TEST(PairedBlocksFaultTest, PartnersFaultWhileTheHandlerIsAtWorkOnlyParksIt) {
  if (!shimBuilt()) GTEST_SKIP() << "no preload shim in a sanitizer build";
  PairedRun clean;
  ASSERT_EQ(clean.run({}).exitStatus, 0);
  const std::string all = readFile(clean.lines);

  PairedRun f;
  const std::string control = readFile(f.control);
  const std::string note = f.dir.file("stalled");
  const std::string reports = f.dir.file("reports");
  bool sent = false;
  RunOptions o;
  o.whileRunning = [&](pid_t pid) {
    if (!awaitRunsThreadWaiting(pid, note)) {
      ::kill(pid, SIGKILL);  // fails the test on `sent`
      return;
    }
    ::kill(pid, SIGTERM);
    // The report is out: the handler is at work.
    while (fileSize(reports) <= 0) ::usleep(200);
    sent = signalThread(pid, otherThreadOf(pid), SIGSEGV);
  };
  RunResult r = runVarnel(f.dir,
                          {{"VARNEL_BUFFER", std::to_string(kBlock)},
                           {"FORT0", reports},
                           {"LD_PRELOAD", VARNEL_FAULT_SHIM},
                           {"VARNEL_FAULT_SCOPE", "partner"},
                           {"VARNEL_FAULT_STALL_AT", "3"},
                           {"VARNEL_FAULT_STALL_NOTE", note}},
                          o);
  ASSERT_TRUE(sent);
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  const std::string text = readFile(reports);
  EXPECT_TRUE(text.starts_with("varnel: error (78): process killed (SIGTERM)\n" + kTracebackHeader + "\n")) << text;
  EXPECT_EQ(text.find("(174)"), std::string::npos) << text;
  EXPECT_EQ(readFile(f.lines), all.substr(0, static_cast<std::size_t>(400 + 7 * kBlock)));
  EXPECT_EQ(readFile(f.control), control);
}

// The partner's own code faults (a bad store, abort(), a stack overflow)
// after half of its block n (block 2n - 1 of the file) went out: the run's
// thread writes that block whole, then what it holds of its own, and ends
// with the fault's status and the partner's report.
TEST(PairedBlocksFaultTest, PartnersOwnFaultInTheMiddleOfItsWriteLeavesAWholePrefix) {
  if (!shimBuilt()) GTEST_SKIP() << "no preload shim in a sanitizer build";
  PairedRun clean;
  ASSERT_EQ(clean.run({}).exitStatus, 0);
  const std::string all = readFile(clean.lines);
  // The partner's last write, the one the run's thread waits for at the
  // end of the window: its block is the last odd one of the file.
  const std::int64_t blocks = (static_cast<std::int64_t>(all.size()) - 400 + kBlock - 1) / kBlock;
  const int last = static_cast<int>((blocks - 1) % 2 == 1 ? blocks / 2 : (blocks - 1) / 2);

  struct Case {
    int block;
    const char* how;
    int status, termSignal;
    const char* line;
  };
  const Case cases[] = {
      {last, "store", 174, 0, "varnel: severe (174): SIGSEGV, segmentation fault occurred\n"},
      {last, "abort", -1, SIGABRT, "varnel: error (76): Abort trap signal\n"},
      {1, "store", 174, 0, "varnel: severe (174): SIGSEGV, segmentation fault occurred\n"},
      {4, "store", 174, 0, "varnel: severe (174): SIGSEGV, segmentation fault occurred\n"},
      {2, "abort", -1, SIGABRT, "varnel: error (76): Abort trap signal\n"},
      {9, "abort", -1, SIGABRT, "varnel: error (76): Abort trap signal\n"},
      // Reported from the partner's own signal stack.
      {3, "overflow", 174, 0, "varnel: severe (174): SIGSEGV, segmentation fault occurred\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.how << " in block " << c.block);
    PairedRun f;
    const std::string control = readFile(f.control);
    RunResult r = f.run({{"LD_PRELOAD", VARNEL_FAULT_SHIM},
                         {"VARNEL_FAULT_SCOPE", "partner"},
                         {"VARNEL_FAULT_CRASH_AT", std::to_string(c.block)},
                         {"VARNEL_FAULT_CRASH", c.how}});
    EXPECT_EQ(r.exitStatus, c.status) << r.err;
    EXPECT_EQ(r.termSignal, c.termSignal);
    EXPECT_EQ(r.err.substr(0, std::string(c.line).size() + 80), c.line + kTracebackHeader + "\n");
    EXPECT_NE(r.err.find(kShimImage), std::string::npos) << r.err;
    const std::string kept = readFile(f.lines);
    EXPECT_GE(kept.size(), std::min(all.size(), static_cast<std::size_t>(400 + 2 * c.block * kBlock)));
    EXPECT_EQ((kept.size() - 400) % 40, 0u);
    EXPECT_EQ(kept, all.substr(0, kept.size()));
    EXPECT_EQ(readFile(f.control), control);
  }
}

// Switched off, the run's thread fills and writes every block: the same bytes.
TEST(PairedBlocksFaultTest, HeldModeWithoutThePartnerWritesTheSameBytes) {
  PairedRun threaded, plain;
  ASSERT_EQ(threaded.run({}).exitStatus, 0);
  RunResult r = plain.run({{"VARNEL_WRITER_THREAD", "0"}});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(readFile(plain.lines), readFile(threaded.lines));
  EXPECT_EQ(readFile(plain.control), readFile(threaded.control));
}

}  // namespace
}  // namespace varnel::testing
