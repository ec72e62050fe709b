// Standard error that reaches a unit's file (a shell's 2<>fort.93 or
// 2>>fort.12) takes nothing: no system-error line, no diagnostic, no
// signal report. The status still tells the failure, and FORT0 still takes
// the diagnostics when it names a file of its own.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "support/diagnostics.h"
#include "support/run_fixtures.h"

namespace varnel::testing {
namespace {

// Standard error as the shell opens it: read-write from the file's first
// byte (2<>), or appended (2>>).
int openAsStandardError(const std::string& path, bool append) {
  return ::open(path.c_str(), append ? O_WRONLY | O_APPEND | O_CLOEXEC : O_RDWR | O_CLOEXEC);
}

TEST(DiagnosticStreamTest, StandardErrorOnAUnitsFileTakesNoDiagnostic) {
  struct Case {
    const char* target;  // the unit's file standard error reaches
    bool append;
    // "setting": VARNEL_BUFFER refused before any unit; "early": unit 14
    // missing; "late": an empty control file
    const char* failure;
  };
  const Case cases[] = {
      {"fort.93", false, "late"}, {"fort.93", false, "early"}, {"fort.12", false, "late"},
      {"fort.12", true, "early"}, {"fort.12", true, "late"},    {"fort.11", true, "late"},
      {"fort.14", true, "late"},    {"fort.12", true, "setting"}, {"fort.93", false, "setting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.append ? " appended, " : " read-write, ") + c.failure);
    SmallRun f;
    const std::string failure = c.failure;
    EnvVars env;
    int number = 24;
    if (failure == "setting") {
      env = {{"VARNEL_BUFFER", "12Q"}};
      number = 2;
    } else if (failure == "early") {
      env = {{"FORT14", "missing"}};
      number = 29;  // with the system's text before it
    } else {
      writeFile(f.control, "");
    }
    const auto before = f.snapshot();
    // The list is a sparse full-size file, appended to here if at all.
    const std::int64_t listBefore = fileSize(f.list);
    const int err = openAsStandardError(f.dir.file(c.target), c.append);
    ASSERT_GE(err, 0);
    RunOptions o;
    o.streams = {{2, err}};
    RunResult r = runVarnel(f.dir, env, o);
    ::close(err);
    EXPECT_EQ(r.exitStatus, number);
    EXPECT_EQ(f.snapshot(), before);
    EXPECT_EQ(fileSize(f.list), listBefore);
  }
}

TEST(DiagnosticStreamTest, Fort0OfItsOwnTakesTheDiagnosticWhileStandardErrorIsAUnitsFile) {
  SmallRun f;
  const auto before = f.snapshot();
  const int err = openAsStandardError(f.lines, true);
  ASSERT_GE(err, 0);
  RunOptions o;
  o.streams = {{2, err}};
  RunResult r = runVarnel(f.dir, {{"FORT0", "report.txt"}, {"FORT14", "missing"}}, o);
  ::close(err);
  EXPECT_EQ(r.exitStatus, 29);
  EXPECT_EQ(f.snapshot(), before);
  // The system's line of the first failure belongs to the stream that was
  // open before: here it is dropped with it.
  const std::string report = readFile(f.dir.file("report.txt"));
  const std::string line = "varnel: severe (29): file not found, unit 14, file " + f.dir.file("missing") + "\n";
  EXPECT_EQ(report.substr(0, line.size() + kTracebackHeader.size() + 1), line + kTracebackHeader + "\n");
}

// A run stopped by SIGTERM while it appends: its report would land between
// the records it wrote.
TEST(DiagnosticStreamTest, ASignalReportNeverReachesTheLineFile) {
  for (const char* buffer : {"0", "1M"}) {
    SCOPED_TRACE(buffer);
    RunFiles f;
    f.useSharedList();
    const std::string old = framedRecord(std::string(32, 'o'));
    writeFile(f.lines, old);
    f.writeControl(controlFor(400.0, 9000.0, 0));
    const std::string control = readFile(f.control);
    const int err = openAsStandardError(f.lines, true);
    ASSERT_GE(err, 0);
    RunOptions o;
    o.streams = {{2, err}};
    o.whileRunning = [&](pid_t pid) {
      while (fileSize(f.lines) < 40 * 20000) ::usleep(2000);
      ::kill(pid, SIGTERM);
    };
    RunResult r = runVarnel(f.dir, {{"VARNEL_BUFFER", buffer}}, o);
    ::close(err);
    EXPECT_EQ(r.exitStatus, 1);
    const std::string lines = readFile(f.lines);
    ASSERT_GT(lines.size(), 40u * 20000);
    EXPECT_EQ(lines.substr(0, old.size()), old);
    ASSERT_EQ((lines.size() - old.size()) % 40, 0u);
    for (std::size_t at = old.size(); at < lines.size(); at += 40)
      ASSERT_EQ(lines.substr(at, 4) + lines.substr(at + 36, 4), std::string("\x20\0\0\0\x20\0\0\0", 8)) << at;
    EXPECT_EQ(readFile(f.control), control);
  }
}

}  // namespace
}  // namespace varnel::testing
