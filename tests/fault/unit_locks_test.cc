// The run's lock on its line file holds until the run has ended: the
// failure path never opens and closes a file that a unit holds (FORT0 or a
// console unit naming the line file), and no close of another descriptor
// could drop the lock anyway. A second run meanwhile is refused with 269.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "support/run_fixtures.h"
#include "support/shim_log.h"

namespace varnel::testing {
namespace {

int fdOpenedFor(const std::vector<ShimCall>& calls, const std::string& path) {
  for (const ShimCall& c : calls)
    if (c.name.rfind("open", 0) == 0 && c.detail == path) return c.fd;
  return -1;
}

long opensOf(const std::vector<ShimCall>& calls, const std::string& path) {
  long n = 0;
  for (const ShimCall& c : calls) n += c.name.rfind("open", 0) == 0 && c.detail == path;
  return n;
}

EnvVars shimmed(EnvVars env) {
  env.emplace_back("LD_PRELOAD", VARNEL_FAULT_SHIM);
  return env;
}

TEST(UnitLocksTest, FailingWithFort0OnTheLineFileKeepsItsLockUntilTheRunEnds) {
  if (!shimBuilt()) GTEST_SKIP() << "no preload shim in a sanitizer build";
  // The lines are held and written out by the failure path, after the
  // diagnostic: the last summary line on unit 6 fails.
  const EnvVars base = {{"FORT0", "fort.12"}, {"FORT6", "console.txt"}, {"VARNEL_BUFFER", "1M"}};

  SmallRun probe;
  EnvVars env = base;
  env.emplace_back("VARNEL_FAULT_COUNT", probe.dir.file("calls.log"));
  RunResult clean = runVarnel(probe.dir, shimmed(env));
  ASSERT_EQ(clean.exitStatus, 0) << clean.err;
  std::vector<ShimCall> calls = shimCalls(readFile(probe.dir.file("calls.log")));
  const int consoleFd = fdOpenedFor(calls, probe.dir.file("console.txt"));
  long lastConsoleWrite = 0;
  for (const ShimCall& c : calls)
    if (c.fd == consoleFd && c.name == "write" && c.n != 0) lastConsoleWrite = c.n;
  ASSERT_GT(lastConsoleWrite, 0);

  SmallRun failing;
  env = base;
  env.emplace_back("VARNEL_FAULT_COUNT", failing.dir.file("calls.log"));
  env.emplace_back("VARNEL_FAULT_AT", std::to_string(lastConsoleWrite));
  env.emplace_back("VARNEL_FAULT_ERRNO", "ENOSPC");
  RunResult failed = runVarnel(failing.dir, shimmed(env));
  ASSERT_EQ(failed.exitStatus, 38) << failed.err;
  calls = shimCalls(readFile(failing.dir.file("calls.log")));
  EXPECT_EQ(opensOf(calls, failing.lines), 1) << "the line file was opened again";
  const int linesFd = fdOpenedFor(calls, failing.lines);
  long heldWrite = 0;
  for (const ShimCall& c : calls)
    if (c.fd == linesFd && c.name == "pwrite" && c.n > lastConsoleWrite && heldWrite == 0) heldWrite = c.n;
  ASSERT_GT(heldWrite, 0);

  // The same failure, stopped for good in the write of the held lines.
  SmallRun f;
  const std::string note = f.dir.file("stalled");
  env = base;
  env.emplace_back("VARNEL_FAULT_AT", std::to_string(lastConsoleWrite));
  env.emplace_back("VARNEL_FAULT_ERRNO", "ENOSPC");
  env.emplace_back("VARNEL_FAULT_STALL_AT", std::to_string(heldWrite));
  env.emplace_back("VARNEL_FAULT_STALL_NOTE", note);
  const std::string linesBefore = readFile(f.lines);
  bool stalled = false, held = false;
  RunResult second;
  std::string linesMeanwhile;
  RunOptions o;
  o.timeoutSeconds = 60;
  o.whileRunning = [&](pid_t pid) {
    for (int i = 0; i < 30000 && !stalled; ++i) {
      stalled = fileSize(note) >= 0;
      if (!stalled) ::usleep(1000);
    }
    if (stalled) {
      held = holdsFileLock(pid, f.lines, F_WRLCK);
      SmallRun other;
      second = runVarnel(other.dir, {{"FORT12", f.lines}});
      linesMeanwhile = readFile(f.lines);
    }
    ::kill(pid, SIGKILL);
  };
  RunResult first = runVarnel(f.dir, shimmed(env), o);
  ASSERT_TRUE(stalled) << first.err;
  EXPECT_EQ(first.termSignal, SIGKILL);
  EXPECT_TRUE(held) << "the failing run no longer holds its line file";
  expectDiagnostic(second, 269,
                   "An other process has this file locked for shared/exclusive use, unit 12, file " + f.lines,
                   "Resource temporarily unavailable");
  EXPECT_EQ(linesMeanwhile, linesBefore);
  // The diagnostic went to standard error, not into the line file.
  EXPECT_NE(first.err.find("varnel: severe (38): error during write, unit 6, file " + f.dir.file("console.txt")),
            std::string::npos)
      << first.err;
}

TEST(UnitLocksTest, AConsoleUnitNamingTheLineFileIsRefusedWithoutOpeningIt) {
  if (!shimBuilt()) GTEST_SKIP() << "no preload shim in a sanitizer build";
  for (const char* variable : {"FOR_PRINT", "FORT6"}) {
    SCOPED_TRACE(variable);
    SmallRun f;
    const auto before = f.snapshot();
    RunResult r = runVarnel(f.dir, shimmed({{variable, "fort.12"}, {"VARNEL_FAULT_COUNT", f.dir.file("calls.log")}}));
    EXPECT_EQ(r.exitStatus, 98) << r.err;
    EXPECT_EQ(opensOf(shimCalls(readFile(f.dir.file("calls.log"))), f.lines), 1);
    EXPECT_EQ(f.snapshot(), before);
  }
}

}  // namespace
}  // namespace varnel::testing
