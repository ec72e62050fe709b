#include "runtime/failure.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/diagnostics.h"
#include "support/run_harness.h"
#include "support/unit_files.h"
#include "runtime/open_units.h"

namespace varnel {
namespace {

using ::testing::ExitedWithCode;
using testing::kTracebackHeader;

TEST(ExitStatusTest, KeepsTheLowEightBitsButNeverReadsAsSuccess) {
  struct Case {
    int number, status;
  };
  for (Case c : {Case{29, 29}, Case{269, 13}, Case{554, 42}, Case{256, 255}, Case{512, 255},
                 Case{174, 174}, Case{255, 255}, Case{257, 1}})
    EXPECT_EQ(exitStatusFor(c.number), c.status) << c.number;
  // The message whose number is 256 really ends the process with 255.
  EXPECT_EXIT(reportFailure(kUnformattedOnFormattedUnit, 6, "stdout", 0), ExitedWithCode(255),
              "varnel: severe \\(256\\): unformatted I/O to unit open for formatted transfers, "
              "unit 6, file stdout\n");
}

TEST(ReportFailureTest, AMessageNamingTwoUnitsFillsThemInOrder) {
  const int units[] = {11, 93};
  EXPECT_EXIT(reportFailure(kFileAlreadyConnected, units, "/data/fort.11", 0), ExitedWithCode(98),
              "^varnel: severe \\(98\\): file already connected to unit 11, unit 93, "
              "file /data/fort.11\nImage ");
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

std::vector<std::string> writesOfReport(Message number, const std::string& name, int systemError,
                                        const char* fort0 = nullptr) {
  testing::EnvVars env;
  if (fort0) env.emplace_back("FORT0", fort0);
  return writesOf([&] { reportFailure(number, 12, name, systemError); }, env);
}

TEST(ReportFailureTest, SystemErrorLineThenTheWholeDiagnosticInOneWrite) {
  auto writes = writesOfReport(kWriteError, "/data/lines", ENOSPC);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], "varnel: No space left on device\n");
  const std::string& text = writes[1];
  EXPECT_EQ(text.rfind("varnel: severe (38): error during write, unit 12, file /data/lines\n" +
                           kTracebackHeader + "\n",
                       0),
            0u);
  EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST(ReportFailureTest, TextIsCutAt16384Bytes) {
  auto writes = writesOfReport(kWriteError, "/" + std::string(20000, 'x'), 0);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].size(), kDiagnosticLimit);
}

TEST(ReportFailureTest, Fort0TakesTheDiagnosticAfterTheFirstSystemErrorLine) {
  char dir[] = "/tmp/varnel-fort0-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/diagnostics";
  std::ofstream(log) << "old\n";
  auto writes = writesOfReport(kFileNotFound, "/x/fort.11", ENOENT, log.c_str());
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], "varnel: No such file or directory\n");
  std::ifstream in(log);
  std::string appended((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(appended.rfind("old\nvarnel: severe (29): file not found, unit 12, file /x/fort.11\nImage", 0), 0u);
  std::string cmd = "rm -rf '" + std::string(dir) + "'";
  (void)std::system(cmd.c_str());
}

TEST(ReportFailureTest, AHintFollowsTheTracebackInItsOwnWriteWithItsNamesFilledIn) {
  const std::string_view names[] = {"/d/lines", "/d/control"};
  auto writes = writesOf([&] { reportFailure(kTornLineFile, 12, "/d/lines", 0, names); });
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].rfind("varnel: severe (94): line file ends in a torn record, unit 12, file /d/lines\n" +
                                kTracebackHeader + "\n",
                            0),
            0u);
  EXPECT_EQ(writes[1],
            "varnel: hint: 'varnel-tool lines check /d/lines' shows the torn record; "
            "'varnel-tool lines trim /d/lines --control /d/control' cuts it when it is the start "
            "of the window's next record\n");
  // A traceback cut at the limit leaves the hint whole.
  const std::string longName = "/" + std::string(4000, 'n');
  const std::string_view longNames[] = {longName, longName};
  writes = writesOf([&] { reportFailure(kTornLineFile, 12, std::string(20000, 'x'), 0, longNames); });
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].size(), kDiagnosticLimit);
  EXPECT_EQ(writes[1], "varnel: hint: 'varnel-tool lines check " + longName +
                          "' shows the torn record; 'varnel-tool lines trim " + longName +
                          " --control " + longName +
                          "' cuts it when it is the start of the window's next record\n");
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
      reportFailure(kWriteError, 12, "/data/lines", ENOSPC);
    });
    EXPECT_EQ(writes.size(), unitsFile ? 0u : 2u);
  }
}

TEST(ReportFailureTest, EndRunClosesEveryUnitAndExitsWithTheStatus) {
  EXPECT_EXIT(endRun(0), ExitedWithCode(0), "^$");
  EXPECT_EXIT(endRun(3), ExitedWithCode(3), "^$");
}

// Closing the units fails once (held records that cannot be written out);
// then, as in the unit table, nothing is left to close.
CloseFailure failingClose() {
  static int calls = 0;
  return ++calls == 1 ? CloseFailure{kWriteError, 12, "/data/lines", ENOSPC} : CloseFailure{};
}

// The failure that closing returns is reported after the report that closed
// the units, and its status is the run's; at the normal end it is the only
// report.
TEST(ReportFailureTest, AFailureWhileClosingIsReportedAndEndsTheRunWithItsStatus) {
  const std::string closing =
      "varnel: No space left on device\nvarnel: severe \\(38\\): error during write, unit 12, "
      "file /data/lines\nImage ";
  EXPECT_EXIT(
      {
        registerOpenUnits({failingClose});
        reportFailure(kReadError, 11, "/data/list", 0);
      },
      ExitedWithCode(38),
      "^varnel: severe \\(39\\): error during read, unit 11, file /data/list\nImage .*" + closing);
  EXPECT_EXIT(
      {
        registerOpenUnits({failingClose});
        endRun(0);
      },
      ExitedWithCode(38), "^" + closing);
}

}  // namespace
}  // namespace varnel
