// Double faults that the one-call sweep cannot reach, found by hand and kept
// here: each once lost or mixed the bytes of a file.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "support/run_fixtures.h"
#include "support/shim_log.h"
#include "support/stalled_call.h"

namespace varnel::testing {
namespace {

using Call = ShimCall;

struct ShimmedRun : RunFiles {
  ShimmedRun() {
    std::vector<SourceLineRecord> tail;
    for (std::int32_t i = 0; i < 10; ++i) tail.push_back({12429000 + 100 * i, 1, -2});
    tail.push_back({18420681, 3, 3});
    padSoSearchEndsOn(tail, 0);
    writeSparseList(list, {11407565, 5, 5}, tail);
    writeFile(lines, framedRecord(std::string(72, 'L')));
    ControlRecord c = controlFor(499.0, 499.5, 1);
    c.NLINES = 2;
    writeControl(c);
  }
  RunResult run(const EnvVars& faults, const RunOptions& options = {}) {
    EnvVars env = {{"LD_PRELOAD", VARNEL_FAULT_SHIM}};
    env.insert(env.end(), faults.begin(), faults.end());
    return runVarnel(dir, env, options);
  }
  std::vector<Call> cleanCalls() {
    ShimmedRun probe;
    const std::string log = probe.dir.file("calls.log");
    RunResult r = probe.run({{"VARNEL_FAULT_COUNT", log}});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return numberedShimCalls(readFile(log));
  }
  static int fdOf(const std::vector<Call>& calls, const std::string& suffix) {
    for (const Call& c : calls)
      if (c.name.rfind("open", 0) == 0 && c.detail.size() >= suffix.size() &&
          c.detail.compare(c.detail.size() - suffix.size(), suffix.size(), suffix) == 0)
        return c.fd;
    return -1;
  }
};

// The control record's write torn by a short write and a failing rest:
// the new file is removed, or, written in place (a file with a second
// link), the old record is put back.
TEST(FaultRegressionTest, ControlRecordTornByAShortWriteIsPutBack) {
  if (!shimBuilt()) GTEST_SKIP() << "no preload shim in a sanitizer build";
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "in place" : "new file");
    const auto addLink = [linked](const ShimmedRun& r) {
      if (linked) {
        ASSERT_EQ(::link(r.control.c_str(), r.dir.file("second-link").c_str()), 0);
      }
    };
    ShimmedRun probe;
    addLink(probe);
    const std::string log = probe.dir.file("calls.log");
    ASSERT_EQ(probe.run({{"VARNEL_FAULT_COUNT", log}}).exitStatus, 0);
    long rewrite = 0;
    for (const Call& c : numberedShimCalls(readFile(log)))
      if (c.name.rfind("pwrite", 0) == 0 && c.detail == "2856") rewrite = c.n;
    ASSERT_GT(rewrite, 0);

    ShimmedRun f;
    addLink(f);
    const std::string before = readFile(f.control);
    const std::vector<std::string> entries = f.dir.entries();
    RunResult r = f.run({{"VARNEL_FAULT_SHORT_AT", std::to_string(rewrite)},
                         {"VARNEL_FAULT_AT", std::to_string(rewrite + 1)},
                         {"VARNEL_FAULT_ERRNO", "EIO"}});
    EXPECT_EQ(r.exitStatus, 38) << r.err;
    EXPECT_EQ(readFile(f.control), before);
    EXPECT_EQ(f.dir.entries(), entries);
  }
}

TEST(FaultRegressionTest, LineFileWithoutStatusIsStillAppendedToAtItsEnd) {
  if (!shimBuilt()) GTEST_SKIP() << "no preload shim in a sanitizer build";
  ShimmedRun f;
  const std::vector<Call> calls = f.cleanCalls();
  const int linesFd = ShimmedRun::fdOf(calls, "/fort.12");
  long status = 0;
  for (const Call& c : calls)
    if (c.fd == linesFd && c.name.find("stat") != std::string::npos && status == 0) status = c.n;
  ASSERT_GT(status, 0);
  RunResult r = f.run({{"VARNEL_FAULT_AT", std::to_string(status)}, {"VARNEL_FAULT_ERRNO", "EOPNOTSUPP"}});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  const std::string lines = readFile(f.lines);
  EXPECT_EQ(lines.substr(0, 80), framedRecord(std::string(72, 'L')));
  EXPECT_EQ(lines.size(), 80u + 40u * 10u);
}

// A line record cut short (as by ulimit -f) and a signal that ends the run
// before the rest is written or the record cut back: the line file keeps
// the whole records before it and nothing of it.
TEST(FaultRegressionTest, SignalAtALineCutShortLeavesTheWholeRecordsBeforeIt) {
  if (!shimBuilt()) GTEST_SKIP() << "no preload shim in a sanitizer build";
  ShimmedRun clean;
  ASSERT_EQ(clean.run({}).exitStatus, 0);
  const std::vector<Call> calls = clean.cleanCalls();
  const int linesFd = ShimmedRun::fdOf(calls, "/fort.12");
  std::vector<long> lineWrites;
  for (const Call& c : calls)
    if (c.fd == linesFd && c.name.rfind("pwrite", 0) == 0) lineWrites.push_back(c.n);
  ASSERT_GE(lineWrites.size(), 3u);
  const long third = lineWrites[2];

  struct Case {
    int signal;
    int exitStatus;  // -1: ended by the signal
    int termSignal;
  };
  // A reported signal and one that ends the run by its default action.
  for (const Case& k : {Case{SIGTERM, 1, 0}, Case{SIGHUP, -1, SIGHUP}}) {
    SCOPED_TRACE(strsignal(k.signal));
    ShimmedRun f;
    const std::string control = readFile(f.control);
    const std::string note = f.dir.file("stalled"), release = f.dir.file("release");
    RunOptions o;
    o.whileRunning = [&](pid_t pid) { signalAtStall(pid, k.signal, note, release); };
    // The third line's write moves half its record; the write of the rest stalls.
    RunResult r = f.run({{"VARNEL_FAULT_SHORT_AT", std::to_string(third)},
                         {"VARNEL_FAULT_STALL_AT", std::to_string(third + 1)},
                         {"VARNEL_FAULT_STALL_NOTE", note},
                         {"VARNEL_FAULT_STALL_RELEASE", release}},
                        o);
    EXPECT_EQ(r.exitStatus, k.exitStatus) << r.err;
    EXPECT_EQ(r.termSignal, k.termSignal);
    EXPECT_EQ(readFile(f.lines), readFile(clean.lines).substr(0, 80 + 2 * 40));
    EXPECT_EQ(readFile(f.control), control);
  }
}

// Started with standard output closed, the run opens /dev/null in its place
// before any unit; when even that is refused, it stops there.
TEST(FaultRegressionTest, ClosedStandardOutputThatCannotBeReplacedFails30BeforeAnyUnit) {
  if (!shimBuilt()) GTEST_SKIP() << "no preload shim in a sanitizer build";
  ShimmedRun f;
  const std::string lines = readFile(f.lines), control = readFile(f.control);
  RunOptions closedOutput;
  closedOutput.streams = {{1, -1}};
  // The first open the shim counts is that of /dev/null.
  RunResult r = f.run({{"VARNEL_FAULT_AT", "1"}}, closedOutput);
  EXPECT_EQ(r.exitStatus, 30);
  EXPECT_EQ(r.err.rfind("varnel: Input/output error\n"
                        "varnel: severe (30): open failure, unit 6, file /dev/null\n",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(readFile(f.lines), lines);
  EXPECT_EQ(readFile(f.control), control);
}

}  // namespace
}  // namespace varnel::testing
