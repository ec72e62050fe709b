// Runs reading one source list at the same time: the shared lock each takes
// on the list lets the others through.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>


#include "support/run_fixtures.h"

namespace varnel::testing {
namespace {

TEST(SharedListReadersTest, SecondRunReadsTheListWhileTheFirstHoldsItHalfWay) {
  RunFiles first, second;
  first.useSharedList();
  second.useSharedList();
  // About 110,000 lines each.
  first.writeControl(controlFor(1000.0, 1004.0, 1));
  second.writeControl(controlFor(1000.0, 1004.0, 1));

  RunResult inside;
  bool held = false;
  RunOptions options;
  options.whileRunning = [&](pid_t pid) {
    // Stop the first run once it holds its lock on the list and has appended
    // lines, so the second one runs from start to end inside it.
    siginfo_t info{};
    while (!holdsFileLock(pid, first.list, F_RDLCK) || fileSize(first.lines) < 40 * 1000) {
      info.si_pid = 0;
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid)
        return;  // it ended first: reported below
      ::usleep(200);
    }
    ::kill(pid, SIGSTOP);
    info.si_pid = 0;
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT);
    held = info.si_code == CLD_STOPPED && holdsFileLock(pid, first.list, F_RDLCK);
    inside = runVarnel(second.dir);
    ::kill(pid, SIGCONT);
  };
  const RunResult outer = runVarnel(first.dir, {}, options);

  ASSERT_TRUE(held) << "the first run was not caught holding the list";
  ASSERT_EQ(inside.exitStatus, 0) << inside.err;
  ASSERT_EQ(outer.exitStatus, 0) << outer.err;
  const std::int64_t lines = fileSize(first.lines) / 40;
  EXPECT_GT(lines, 100000);
  EXPECT_EQ(fileSize(first.lines), 40 * lines);
  EXPECT_EQ(readFile(first.lines), readFile(second.lines));
  EXPECT_EQ(readFile(first.control), readFile(second.control));
  EXPECT_EQ(toolkit::loadControlFile(first.control).record.NLINES, lines);
  EXPECT_EQ(outer.out, inside.out);
}

}  // namespace
}  // namespace varnel::testing
