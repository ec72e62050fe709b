// The progress line shows on a terminal and leaves nothing behind.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "app/run_test_support.h"

namespace varnel::testing {
namespace {

struct TerminalRun {
  int status = -1;
  std::string terminal;  // what standard error wrote to the terminal
  std::string out;
};

// Runs varnel in `dir` with standard error on a pseudo-terminal.
TerminalRun runOnTerminal(const RunFiles& f, bool progressOff) {
  TerminalRun result;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
  const std::string outPath = f.dir.file("stdout");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    if (::chdir(f.dir.path().c_str()) != 0) ::_exit(120);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(slave, STDERR_FILENO);
    ::unsetenv("VARNEL_NO_PROGRESS");
    if (progressOff) ::setenv("VARNEL_NO_PROGRESS", "1", 1);
    const char* bin = std::getenv("VARNEL_BIN");
    ::execl(bin, bin, static_cast<char*>(nullptr));
    ::_exit(121);
  }
  ::close(slave);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    result.terminal.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = readFile(outPath);
  return result;
}

// The screen line left after carriage returns and erase-to-end-of-line.
std::string whatStaysOnScreen(const std::string& text) {
  std::string line, screen;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 4, "\r\033[K") == 0) {
      line.clear();
      i += 3;
    } else if (text[i] == '\n') {
      screen += line + "\n";
      line.clear();
    } else if (text[i] != '\r') {
      line += text[i];
    }
  }
  return screen + line;
}

// The numbers of the last progress line that has a total: count, total.
std::pair<long long, long long> lastCountAndTotal(const std::string& terminal) {
  std::pair<long long, long long> found{-1, -1};
  for (std::size_t at = terminal.find("varnel: "); at != std::string::npos;
       at = terminal.find("varnel: ", at + 1)) {
    long long count = 0, total = 0;
    if (std::sscanf(terminal.c_str() + at, "varnel: %lld of %lld lines (", &count, &total) == 2)
      found = {count, total};
  }
  return found;
}

TEST(ProgressLineTest, LongConversionShowsTotalPercentAndTimeLeftAndErasesIt) {
  RunFiles f;
  f.useSharedList();
  f.writeControl(controlFor(1000.0, 1150.0, 0));  // several seconds of conversion
  TerminalRun r = runOnTerminal(f, false);
  ASSERT_EQ(r.status, 0) << r.terminal;
  EXPECT_NE(r.terminal.find("%), "), std::string::npos) << r.terminal;
  EXPECT_NE(r.terminal.find(" left"), std::string::npos) << r.terminal;
  EXPECT_EQ(whatStaysOnScreen(r.terminal), "");
  EXPECT_EQ(r.out.find('\033'), std::string::npos);

  // The total is the count the run ends with: the summary's first line.
  const auto [count, total] = lastCountAndTotal(r.terminal);
  const std::vector<std::string> out = linesOf(r.out);
  ASSERT_GE(out.size(), 3u);
  const long long appended = std::stoll(out[out.size() - 3]);
  EXPECT_EQ(total, appended) << r.terminal;
  EXPECT_GT(count, 0);
  EXPECT_LT(count, total);

  // Without the line: nothing on the terminal, and not a byte of the console
  // lines or of the files differs (the silent search for the total included).
  RunFiles quiet;
  quiet.useSharedList();
  quiet.writeControl(controlFor(1000.0, 1150.0, 0));
  TerminalRun off = runOnTerminal(quiet, true);
  ASSERT_EQ(off.status, 0);
  EXPECT_EQ(off.terminal, "");
  EXPECT_EQ(off.out, r.out);
  EXPECT_EQ(readFile(quiet.lines), readFile(f.lines));
  EXPECT_EQ(readFile(quiet.control), readFile(f.control));
}

}  // namespace
}  // namespace varnel::testing
