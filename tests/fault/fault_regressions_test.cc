// Double faults that the one-call sweep cannot reach, found by hand and kept
// here: each once lost or mixed the bytes of a file.
#include <sstream>

#include "support/run_fixtures.h"

namespace varnel::testing {
namespace {

struct Call {
  long n = 0;
  std::string name;
  int fd = -1;
  std::string detail;
};

std::vector<Call> callsOf(const std::string& log) {
  std::vector<Call> calls;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string n;
    Call c;
    fields >> n >> c.name >> c.fd >> c.detail;
    if (n == "-") continue;
    c.n = std::stol(n);
    calls.push_back(c);
  }
  return calls;
}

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
    return callsOf(readFile(log));
  }
  static int fdOf(const std::vector<Call>& calls, const std::string& suffix) {
    for (const Call& c : calls)
      if (c.name.rfind("open", 0) == 0 && c.detail.size() >= suffix.size() &&
          c.detail.compare(c.detail.size() - suffix.size(), suffix.size(), suffix) == 0)
        return c.fd;
    return -1;
  }
};

bool shimBuilt() { return std::string(VARNEL_FAULT_SHIM).size() > 0; }

TEST(FaultRegressionTest, ControlRecordTornByAShortWriteIsPutBack) {
  if (!shimBuilt()) GTEST_SKIP() << "no preload shim in a sanitizer build";
  ShimmedRun f;
  const std::vector<Call> calls = f.cleanCalls();
  const int controlFd = ShimmedRun::fdOf(calls, "/fort.93");
  long rewrite = 0;
  for (const Call& c : calls)
    if (c.fd == controlFd && c.name.rfind("pwrite", 0) == 0) rewrite = c.n;
  ASSERT_GT(rewrite, 0);
  const std::string before = readFile(f.control);
  RunResult r = f.run({{"VARNEL_FAULT_SHORT_AT", std::to_string(rewrite)},
                       {"VARNEL_FAULT_AT", std::to_string(rewrite + 1)},
                       {"VARNEL_FAULT_ERRNO", "ENOSPC"}});
  EXPECT_EQ(r.exitStatus, 38) << r.err;
  EXPECT_EQ(readFile(f.control), before);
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
