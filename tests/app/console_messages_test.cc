#include "app/console_messages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "io/units.h"
#include "support/run_harness.h"

namespace varnel {
namespace {

class ConsoleMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("FOR_PRINT");
    ::unsetenv("FORT6");
    resetUnitsForTesting();
  }
  void TearDown() override {
    restoreStdout();
    (void)closeAllUnits();
    resetUnitsForTesting();
    ::unsetenv("FOR_PRINT");
    ::unsetenv("FORT6");
  }

  void captureStdoutIn(const std::string& path) {
    std::fflush(stdout);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    savedStdout_ = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  void restoreStdout() {
    if (savedStdout_ < 0) return;
    ::dup2(savedStdout_, STDOUT_FILENO);
    ::close(savedStdout_);
    savedStdout_ = -1;
  }
  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::ScratchDir scratch_;
  const std::string dir_ = scratch_.path();
  int savedStdout_ = -1;
};

// Search lines belong to the default output unit, the rest to unit 6: with
// each unit sent to its own file, every line shows up in the right one.
TEST_F(ConsoleMessagesTest, LinesOfARunOnTheirUnits) {
  const std::string printFile = dir_ + "/print.txt";
  const std::string unit6File = dir_ + "/unit6.txt";
  ::setenv("FOR_PRINT", printFile.c_str(), 1);
  ::setenv("FORT6", unit6File.c_str(), 1);

  printFirstRecordLine(1000.0);
  printLastRecordLine(65912356, 9999.97826729);
  printProbeLine(1, 32956178, 65912356);
  printSearchResultLine(12429221, 12429222, 12429222);
  printStartRecordLine(12429222);
  printFirstLineWavelength(500.000674);
  printCountLine(502);
  printLastWavelengthLine(1234.56789);
  printTotalLine(1250);
  // A run that appends nothing, and a search result whose three values differ.
  printCountLine(0);
  printLastWavelengthLine(0.0);
  printTotalLine(748);
  printSearchResultLine(7, 8, 9);

  EXPECT_EQ(contents(printFile),
            " FIRST LINE IS        1   WL   1000.0000\n"
            " LAST LINE IS  65912356   WL   9999.9783\n"
            "         1  32956178  65912356\n"
            "  12429221  12429222  12429222\n"
            "         7         8         9\n");
  EXPECT_EQ(contents(unit6File),
            "  12429222 IS FIRST LINE\n"
            "    500.0007\n"
            "       502 IS LAST LINE\n"
            "   1234.5679\n"
            "      1250 LINES WRITTEN ON TAPE 12\n"
            "         0 IS LAST LINE\n"
            "      0.0000\n"
            "       748 LINES WRITTEN ON TAPE 12\n");
}

// Both units on standard output: lines keep the order in which they were
// printed, whichever unit printed them.
TEST_F(ConsoleMessagesTest, UnitsShareStandardOutputInOrder) {
  const std::string out = dir_ + "/stdout.txt";
  captureStdoutIn(out);
  printFirstRecordLine(1000.0);
  printStartRecordLine(3);
  printProbeLine(1, 2, 3);
  printCountLine(0);
  restoreStdout();

  EXPECT_EQ(contents(out),
            " FIRST LINE IS        1   WL   1000.0000\n"
            "         3 IS FIRST LINE\n"
            "         1         2         3\n"
            "         0 IS LAST LINE\n");
}

}  // namespace
}  // namespace varnel
