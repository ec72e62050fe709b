// The progress line shows on a terminal and leaves nothing behind.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/progress_line.h"

#include "support/run_fixtures.h"

namespace varnel::testing {
namespace {

// Runs varnel in the run's directory with standard error on a pseudo-terminal
// and standard output to a file.
RunResult runOnTerminal(const RunFiles& f, bool progressOff) {
  const std::string outPath = f.dir.file("stdout");
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) ADD_FAILURE() << "cannot create " << outPath;
  RunOptions o;
  o.onTerminal = {2};
  o.streams = {{1, out}};
  EnvVars env;
  if (progressOff) env.emplace_back("VARNEL_NO_PROGRESS", "1");
  RunResult r = runVarnel(f.dir, env, o);
  ::close(out);
  r.out = readFile(outPath);
  return r;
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
  RunResult r = runOnTerminal(f, false);
  ASSERT_EQ(r.exitStatus, 0) << r.terminal;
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
  RunResult off = runOnTerminal(quiet, true);
  ASSERT_EQ(off.exitStatus, 0);
  EXPECT_EQ(off.terminal, "");
  EXPECT_EQ(off.out, r.out);
  EXPECT_EQ(readFile(quiet.lines), readFile(f.lines));
  EXPECT_EQ(readFile(quiet.control), readFile(f.control));
}

// The one switch of varnel and varnel-tool, judged with standard error on a
// pseudo-terminal and then on a plain file.
TEST(ProgressLineTest, OneRuleForTheSwitch) {
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const int side = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(side, 0);
  const int savedErr = ::dup(STDERR_FILENO);
  ::dup2(side, STDERR_FILENO);

  struct Case {
    const char* value;  // nullptr: unset
    bool shown;
  };
  for (const Case& c : {Case{nullptr, true}, Case{"", true}, Case{"0", true}, Case{"1", false},
                        Case{"00", false}, Case{"0x", false}, Case{"no", false}}) {
    if (c.value == nullptr)
      ::unsetenv("VARNEL_NO_PROGRESS");
    else
      ::setenv("VARNEL_NO_PROGRESS", c.value, 1);
    EXPECT_EQ(progressLineWanted(), c.shown) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("VARNEL_NO_PROGRESS");
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedErr);
  ::close(side);
  ::close(terminal);
  // Not a terminal: never, whatever the switch says.
  const int file = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  const bool onFile = progressLineWanted();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  EXPECT_FALSE(onFile);
}

}  // namespace
}  // namespace varnel::testing
