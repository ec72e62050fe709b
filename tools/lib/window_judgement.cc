/*
 * Runs judgeWindow in a forked child and carries its WindowState back as text through a pipe.
 * startJudgement forks and hands the caller the pid and the read end; finishJudgement drains the
 * pipe, decodes the text and, if that fails for whatever reason, judges the window in the calling
 * process. A failed pipe or fork therefore costs only time, not the verdict.
 */
#include "lib/window_judgement.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace varnel::toolkit {
namespace {

// Well below a pipe's buffer, so that the judge never waits for a reader
// that reads only after it has ended.
constexpr std::size_t kReasonLimit = 2000;

// Three numbers on a line each, then the reason. It comes last because it may hold newlines
// itself, and decoded takes all that remains as the reason.
std::string encoded(const WindowState& s) {
  return std::to_string(static_cast<int>(s.stage)) + "\n" + std::to_string(s.countedRecords) + "\n" +
         std::to_string(s.trimBytes) + "\n" + s.reason.substr(0, kReasonLimit);
}

bool decoded(const std::string& text, WindowState& s) {
  std::size_t at = 0;
  std::int64_t fields[3] = {};
  for (std::int64_t& field : fields) {
    const std::size_t nl = text.find('\n', at);
    // An empty field must be refused here: where no digits follow, strtoll leaves `end` at the
    // newline and the field would pass as 0.
    if (nl == std::string::npos || nl == at) return false;
    char* end = nullptr;
    field = std::strtoll(text.c_str() + at, &end, 10);
    if (end != text.c_str() + nl) return false;
    at = nl + 1;
  }
  // `s` is written only once all three numbers have parsed and the stage lies in the enum's range.
  if (fields[0] < static_cast<int>(WindowStage::Complete) || fields[0] > static_cast<int>(WindowStage::Failed))
    return false;
  s.stage = static_cast<WindowStage>(fields[0]);
  s.countedRecords = fields[1];
  s.trimBytes = fields[2];
  s.reason = text.substr(at);
  return true;
}

}  // namespace

PendingJudgement startJudgement(const std::string& planDirectory, const WindowPlan& plan,
                                const PlannedWindow& window, int lockFd) {
  PendingJudgement p;
  int ends[2];
  // A default PendingJudgement, with fd -1, sends finishJudgement straight to judging in place.
  if (::pipe2(ends, O_CLOEXEC) != 0) return p;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    // A copy of the runner: nothing may unwind past here into its loop, nor
    // flush what its streams hold.
    try {
      const std::string text = encoded(judgeWindow(planDirectory, plan, window, lockFd));
      std::size_t done = 0;
      while (done < text.size()) {
        const ssize_t n = ::write(ends[1], text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ::_exit(1);
        done += static_cast<std::size_t>(n);
      }
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  // The parent's write end is closed by now; kept open, it would hold off end-of-file and block
  // finishJudgement's read loop forever.
  if (pid < 0) {
    ::close(ends[0]);
    return p;
  }
  p.pid = pid;
  p.fd = ends[0];
  return p;
}

WindowState finishJudgement(PendingJudgement& judgement, const std::string& planDirectory, const WindowPlan& plan,
                            const PlannedWindow& window, int lockFd) {
  std::string text;
  if (judgement.fd >= 0) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(judgement.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(judgement.fd);
  }
  // Cleared so that the closed descriptor cannot be read or closed twice. The pid goes too, and
  // nothing here waits for the child, so a caller that still needs the pid must take it first.
  judgement = PendingJudgement{};
  WindowState s;
  if (decoded(text, s)) return s;
  return judgeWindow(planDirectory, plan, window, lockFd);
}

}  // namespace varnel::toolkit
