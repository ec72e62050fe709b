// The progress line shows on a terminal and leaves nothing behind.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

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

}  // namespace
}  // namespace varnel::testing
