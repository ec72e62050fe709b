#include "runtime/failure.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/diagnostics.h"
#include "support/run_harness.h"
#include "support/unit_files.h"
#include "runtime/open_units.h"

namespace varnel {
namespace {

using testing::diagnosticStart;
using testing::expectDiagnostic;
using testing::RunResult;
using testing::runInChild;

TEST(ExitStatusTest, KeepsTheLowEightBitsButNeverReadsAsSuccess) {
  struct Case {
    int number, status;
  };
  for (Case c : {Case{29, 29}, Case{269, 13}, Case{554, 42}, Case{256, 255}, Case{512, 255},
                 Case{174, 174}, Case{255, 255}, Case{257, 1}})
    EXPECT_EQ(exitStatusFor(c.number), c.status) << c.number;
  // The message whose number is 256 really ends the process with 255.
  const RunResult r = runInChild([] { reportFailure(256, 6, "stdout", 0); });
  EXPECT_EQ(r.exitStatus, 255);
  EXPECT_EQ(r.err.rfind(diagnosticStart(256,
                                        "unformatted I/O to unit open for formatted transfers, "
                                        "unit 6, file stdout"),
                        0),
            0u)
      << r.err;
}

TEST(ReportFailureTest, AMessageNamingTwoUnitsFillsThemInOrder) {
  const int units[] = {11, 93};
  expectDiagnostic(runInChild([&] { reportFailure(98, units, "/data/fort.11", 0); }), 98,
                   "file already connected to unit 11, unit 93, file /data/fort.11");
}

// Runs `body` in a child whose standard error is one end of a datagram
// socket pair: every write call arrives as one datagram.
std::vector<std::string> writesOf(const std::function<void()>& body, const testing::EnvVars& env = {}) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
  int big = 1 << 20;
  ::setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  testing::RunOptions options;
  options.streams = {{STDERR_FILENO, sv[1]}};
  testing::runInChild(body, env, options);
  ::close(sv[1]);
  std::vector<std::string> writes;
  char buf[70000];
  for (;;) {
    ssize_t n = ::recv(sv[0], buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) break;
    writes.emplace_back(buf, static_cast<std::size_t>(n));
  }
  ::close(sv[0]);
  return writes;
}

std::vector<std::string> writesOfReport(int number, const std::string& name, int systemError,
                                        const char* fort0 = nullptr) {
  testing::EnvVars env;
  if (fort0) env.emplace_back("FORT0", fort0);
  return writesOf([&] { reportFailure(number, 12, name, systemError); }, env);
}

TEST(ReportFailureTest, SystemErrorLineThenTheWholeDiagnosticInOneWrite) {
  auto writes = writesOfReport(38, "/data/lines", ENOSPC);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], "varnel: No space left on device\n");
  const std::string& text = writes[1];
  EXPECT_EQ(text.rfind(diagnosticStart(38, "error during write, unit 12, file /data/lines"), 0), 0u);
  EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST(ReportFailureTest, TextIsCutAt16384Bytes) {
  auto writes = writesOfReport(38, "/" + std::string(20000, 'x'), 0);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].size(), kDiagnosticLimit);
}

TEST(ReportFailureTest, Fort0TakesTheDiagnosticAfterTheFirstSystemErrorLine) {
  const testing::ScratchDir dir;
  const std::string log = dir.file("diagnostics");
  testing::writeFile(log, "old\n");
  auto writes = writesOfReport(29, "/x/fort.11", ENOENT, log.c_str());
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], "varnel: No such file or directory\n");
  EXPECT_EQ(testing::readFile(log).rfind("old\nvarnel: severe (29): file not found, unit 12, file /x/fort.11\nImage", 0), 0u);
}

TEST(ReportFailureTest, AHintFollowsTheTracebackInItsOwnWriteWithItsNamesFilledIn) {
  const std::string_view names[] = {"/d/lines", "/d/control"};
  auto writes = writesOf([&] { reportFailure(94, 12, "/d/lines", 0, names); });
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].rfind(diagnosticStart(94, "line file ends in a torn record, unit 12, file /d/lines"), 0),
            0u);
  EXPECT_EQ(writes[1], testing::tornRecordHint("/d/lines", "/d/control") + "\n");
  // A traceback cut at the limit leaves the hint whole.
  const std::string longName = "/" + std::string(4000, 'n');
  const std::string_view longNames[] = {longName, longName};
  writes = writesOf([&] { reportFailure(94, 12, std::string(20000, 'x'), 0, longNames); });
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].size(), kDiagnosticLimit);
  EXPECT_EQ(writes[1], testing::tornRecordHint(longName, longName) + "\n");
}

// The stream is asked at every write whether a unit reaches its file: a unit
// connected after the start counts as one noted then.
std::uint64_t gUnitDevice = 0, gUnitInode = 0;
bool isTheUnitsFile(std::uint64_t device, std::uint64_t inode) {
  return device == gUnitDevice && inode == gUnitInode;
}

TEST(ReportFailureTest, NothingIsWrittenToAStandardErrorThatReachesAUnitsFile) {
  for (const bool unitsFile : {false, true}) {
    SCOPED_TRACE(unitsFile);
    auto writes = writesOf([&] {
      struct stat st {};
      ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
      gUnitDevice = static_cast<std::uint64_t>(st.st_dev);
      gUnitInode = static_cast<std::uint64_t>(st.st_ino) + (unitsFile ? 0 : 1);
      registerOpenUnits({nullptr, isTheUnitsFile});
      reportFailure(38, 12, "/data/lines", ENOSPC);
    });
    EXPECT_EQ(writes.size(), unitsFile ? 0u : 2u);
  }
}

TEST(ReportFailureTest, EndRunClosesEveryUnitAndExitsWithTheStatus) {
  for (const int status : {0, 3}) {
    // A body that returns would end with status 0: this one may not.
    const RunResult r = runInChild([&] {
      endRun(status);
      std::_Exit(100);
    });
    EXPECT_EQ(r.exitStatus, status);
    EXPECT_EQ(r.err, "");
  }
}

// Closing the units fails once (held records that cannot be written out);
// then, as in the unit table, nothing is left to close.
CloseFailure failingClose() {
  static int calls = 0;
  return ++calls == 1 ? CloseFailure{38, 12, "/data/lines", ENOSPC} : CloseFailure{};
}

// The failure that closing returns is reported after the report that closed
// the units, and its status is the run's; at the normal end it is the only
// report.
TEST(ReportFailureTest, AFailureWhileClosingIsReportedAndEndsTheRunWithItsStatus) {
  const std::string closing =
      diagnosticStart(38, "error during write, unit 12, file /data/lines", "No space left on device");
  const std::string first = diagnosticStart(39, "error during read, unit 11, file /data/list");
  RunResult r = runInChild([] {
    registerOpenUnits({failingClose});
    reportFailure(39, 11, "/data/list", 0);
  });
  EXPECT_EQ(r.exitStatus, 38);
  EXPECT_EQ(r.err.rfind(first, 0), 0u) << r.err;
  EXPECT_NE(r.err.find(closing, first.size()), std::string::npos) << r.err;
  expectDiagnostic(runInChild([] {
                     registerOpenUnits({failingClose});
                     endRun(0);
                   }),
                   38, "error during write, unit 12, file /data/lines", "No space left on device");
}

}  // namespace
}  // namespace varnel
