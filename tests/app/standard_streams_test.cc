// Whole runs started with a standard stream closed or with standard error a
// pipe nobody reads: the units' files get exactly their own bytes, and a
// failure still ends with its message number.
#include <fcntl.h>
#include <unistd.h>

#include "support/run_fixtures.h"

namespace varnel::testing {
namespace {

RunOptions withClosed(std::initializer_list<int> descriptors) {
  RunOptions o;
  for (int fd : descriptors) o.streams.emplace_back(fd, -1);
  return o;
}

TEST(StandardStreamsTest, ClosedStreamsAreNotTakenOverByTheUnitsFiles) {
  SmallRun model;
  const RunResult clean = runVarnel(model.dir);
  ASSERT_EQ(clean.exitStatus, 0) << clean.err;
  const std::string cleanLines = readFile(model.lines);
  const std::string cleanControl = readFile(model.control);

  for (std::initializer_list<int> closed : {std::initializer_list<int>{0, 1}, {1, 2}, {0, 1, 2}}) {
    SCOPED_TRACE(std::to_string(closed.size()) + " closed, from " + std::to_string(*closed.begin()));
    SmallRun f;
    const std::string spare = readFile(f.spare);
    RunResult r = runVarnel(f.dir, {}, withClosed(closed));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(readFile(f.lines), cleanLines);
    EXPECT_EQ(readFile(f.control), cleanControl);
    EXPECT_EQ(readFile(f.spare), spare);
  }
}

TEST(StandardStreamsTest, FailureWithStandardErrorClosedWritesNoDiagnosticIntoAFile) {
  SmallRun f;
  writeFile(f.control, "");  // 24, once every unit is connected
  const auto before = f.snapshot();
  RunResult r = runVarnel(f.dir, {}, withClosed({1, 2}));
  EXPECT_EQ(r.exitStatus, 24);
  EXPECT_EQ(f.snapshot(), before);
}

// Standard error is the write end of a pipe whose read end is already
// closed, so every diagnostic write meets EPIPE.
RunResult runWithBrokenErrorPipe(const RunFiles& f, const EnvVars& env) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  RunOptions o;
  o.streams = {{2, p[1]}};
  RunResult r = runVarnel(f.dir, env, o);
  ::close(p[1]);
  return r;
}

TEST(StandardStreamsTest, BrokenPipeOnStandardErrorStillEndsWithTheMessageNumber) {
  {
    SCOPED_TRACE("missing control file: system-error line and diagnostic both refused");
    SmallRun f;
    ::unlink(f.control.c_str());
    const auto before = f.snapshot();
    RunResult r = runWithBrokenErrorPipe(f, {});
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.exitStatus, 29);
    EXPECT_EQ(f.snapshot(), before);
  }
  {
    SCOPED_TRACE("torn source list, lines held in memory: written at the close after the report");
    SmallRun f;
    std::vector<SourceLineRecord> tail;
    for (std::int32_t i = 0; i < 30; ++i) tail.push_back({12429000 + 100 * i, 1, -2});
    padSoSearchEndsOn(tail, 0);
    writeSparseList(f.list, kSmallRunFirst, tail, kFullListBytes - 4);
    f.writeControl(controlFor(499.0, 20000.0, 1));
    const std::string lines = readFile(f.lines);
    const std::string control = readFile(f.control);
    RunResult r = runWithBrokenErrorPipe(f, {{"VARNEL_BUFFER", "1M"}});
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.exitStatus, 36);
    EXPECT_EQ(fileSize(f.lines),
              static_cast<std::int64_t>(lines.size() + 40 * (tail.size() - 1)));
    EXPECT_EQ(readFile(f.lines).substr(0, lines.size()), lines);
    EXPECT_EQ(readFile(f.control), control);
  }
}

}  // namespace
}  // namespace varnel::testing
