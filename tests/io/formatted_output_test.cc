/*
 * Checks how numbers and literals are laid out in a line, and how finished lines reach the console
 * units. The first tests call formatLine on memory buffers and compare exact text, including
 * rounding, overflow and mismatched values. The console tests put a socket in place of standard
 * output to see each write separately, so the units must be reset and standard output restored
 * around them. The last test directs the units to a full device and expects the write error.
 */
#include "io/formatted_output.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "io/units.h"
#include "support/diagnostics.h"

namespace varnel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct FieldCase {
  FormatItem field;
  FormatValue value;
  const char* text;
};

// The text of one field: the line of a layout that holds only that field.
std::string render(const FieldCase& c) {
  const FormatItem spec[] = {c.field};
  const FormatValue values[] = {c.value};
  // The widest field tested is 60 characters, so the field and its newline fit with room to spare.
  char line[256];
  const std::size_t n = formatLine(spec, values, line, sizeof line);
  // formatLine returns the length of the whole line even if the buffer is shorter, so the length
  // is capped before use. The final 1 removes the newline.
  return std::string(line, std::min(n, sizeof line) - 1);
}

TEST(RenderFieldTest, FieldTexts) {
  const double negativeZero = -0.0;
  // Makes sure the constant really carries a sign; otherwise the negative zero case would only
  // repeat plain zero.
  ASSERT_TRUE(std::signbit(negativeZero));
  // A number that does not fit fills its field with asterisks: -100000000 needs 10 characters and
  // I9 has 9. A minus sign is dropped when the rounded digits are all zero, so -0.00004 prints as
  // 0.0000 but -0.00005 as -0.0001. The zero before the point is given up when space is short: 0.5
  // in width 5 is .5000, and width 4 overflows. Infinity shortens to Inf before it overflows.
  const FieldCase cases[] = {
      {intField(10), 0, "         0"},
      {intField(10), -1, "        -1"},
      {intField(10), 2147483647, "2147483647"},
      {intField(10), -999999999, "-999999999"},
      {intField(10), std::numeric_limits<std::int32_t>::min(), "**********"},
      {intField(9), 65912356, " 65912356"},
      {intField(9), 999999999, "999999999"},
      {intField(9), -100000000, "*********"},
      {fixedField(12, 4), 1234.56789, "   1234.5679"},
      {fixedField(12, 4), 0.5, "      0.5000"},
      {fixedField(12, 4), 0.03125, "      0.0312"},  // exact ties go to the even digit
      {fixedField(12, 4), 0.09375, "      0.0938"},
      {fixedField(12, 4), -1234.03125, "  -1234.0312"},
      {fixedField(12, 4), 0.00015, "      0.0001"},  // stored just below the tie
      {fixedField(12, 4), 0.00025, "      0.0003"},  // stored just above the tie
      {fixedField(12, 4), 0.99995, "      1.0000"},
      {fixedField(12, 4), -0.00004, "      0.0000"},
      {fixedField(12, 4), negativeZero, "      0.0000"},
      {fixedField(12, 4), -0.00005, "     -0.0001"},  // stored just beyond the tie
      {fixedField(12, 4), 9999999.9999, "9999999.9999"},
      {fixedField(12, 4), 9999999.99996, "************"},
      {fixedField(12, 4), -999999.9999, "-999999.9999"},
      {fixedField(12, 4), -1000000.0, "************"},
      {fixedField(12, 4), 65912356.0, "************"},
      {fixedField(12, 4), std::numeric_limits<double>::max(), "************"},
      {fixedField(12, 4), kInf, "    Infinity"},
      {fixedField(12, 4), -kInf, "   -Infinity"},
      {fixedField(12, 4), std::numeric_limits<double>::quiet_NaN(), "         NaN"},
      {fixedField(12, 4), std::bit_cast<double>(0xFFF8000000000000ull), "         NaN"},
      {fixedField(12, 4), std::bit_cast<double>(0x7FF0000000000001ull), "         NaN"},
      // Every decimal of the stored value, and a tie far beyond 17 digits.
      {fixedField(60, 55), 0.1, "   0.1000000000000000055511151231257827021181583404541015625"},
      {fixedField(56, 54), 0.1, "0.100000000000000005551115123125782702118158340454101562"},
      // Narrow fields.
      {fixedField(8, 1), kInf, "Infinity"},
      {fixedField(8, 1), -kInf, "    -Inf"},
      {fixedField(3, 1), kInf, "Inf"},
      {fixedField(3, 1), -kInf, "***"},
      {fixedField(2, 1), std::numeric_limits<double>::quiet_NaN(), "**"},
      {fixedField(5, 4), 0.5, ".5000"},
      {fixedField(6, 4), -0.5, "-.5000"},
      {fixedField(4, 4), 0.5, "****"},
      {fixedField(5, 0), 2.5, "   2."},
      {fixedField(5, 0), 3.5, "   4."},
      {fixedField(2, 0), 0.25, "0."},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.field.kind == FormatItem::Kind::Integer ? "I" : "F")
                                      << c.field.width << "." << c.field.decimals << " of "
                                      << (c.value.kind == FormatValue::Kind::Integer
                                              ? std::to_string(c.value.integer)
                                              : std::to_string(c.value.real)));
    EXPECT_EQ(render(c), c.text);
  }
}

// The widths are 14 + 9 + 5 + 12 = 40 characters, and the newline makes 41, the length that the
// short buffer test expects.
constexpr FormatItem kLastRecord[] = {literal(" LAST LINE IS "), intField(9), literal("   WL"),
                                      fixedField(12, 4)};
// The second argument is a repeat count: this one item takes three values, each in a field of
// width 10.
constexpr FormatItem kThreeInts[] = {intField(10, 3)};
constexpr FormatItem kCount[] = {intField(10), literal(" IS LAST LINE")};
constexpr FormatItem kTotal[] = {intField(10), literal(" LINES WRITTEN ON TAPE 12")};

// Unlike render, this keeps the newline. The length is not capped, so a layout used here must
// produce at most 128 characters.
std::string line(FormatSpec spec, std::vector<FormatValue> values) {
  char buffer[128];
  std::size_t n = formatLine(spec, values, buffer, sizeof buffer);
  return std::string(buffer, n);
}

TEST(FormatLineTest, WholeLines) {
  EXPECT_EQ(line(kLastRecord, {65912356, 1234.56789}),
            " LAST LINE IS  65912356   WL   1234.5679\n");
  EXPECT_EQ(line(kThreeInts, {1, 32956178, 65912356}), "         1  32956178  65912356\n");
  EXPECT_EQ(line(kCount, {0}), "         0 IS LAST LINE\n");
  EXPECT_EQ(line(kTotal, {std::numeric_limits<std::int32_t>::min()}),
            "********** LINES WRITTEN ON TAPE 12\n");
}

TEST(FormatLineTest, MismatchedValues) {
  // Missing values end the line at the first field left empty.
  EXPECT_EQ(line(kThreeInts, {1, 2}), "         1         2\n");
  // With no values at all, the literal before the first field is still written, and then the
  // newline.
  EXPECT_EQ(line(kLastRecord, {}), " LAST LINE IS \n");
  // Surplus values are dropped; a value of the wrong kind shows as asterisks.
  EXPECT_EQ(line(kCount, {1, 2}), "         1 IS LAST LINE\n");
  // Each value is of the wrong kind for its field, a real for I9 and an integer for F12.4. The
  // asterisks fill the full widths, 9 and 12, so the columns after them do not move.
  EXPECT_EQ(line(kLastRecord, {1.0, 2}), " LAST LINE IS *********   WL************\n");
}

TEST(FormatLineTest, ShortBufferGetsPrefixAndFullLength) {
  char buffer[16];
  std::fill(std::begin(buffer), std::end(buffer), '#');
  const FormatValue values[] = {65912356, 1234.56789};
  // Only the first 10 characters may be stored. The marks from index 10 on show that neither a
  // newline nor a terminating zero is written past the given size, while the result still reports
  // all 41 characters.
  EXPECT_EQ(formatLine(kLastRecord, values, buffer, 10), 41u);
  EXPECT_EQ(std::string(buffer, 16), " LAST LINE######");
  // A null buffer is accepted with size 0, which gives a way to measure a line without storing it.
  EXPECT_EQ(formatLine(kLastRecord, values, nullptr, 0), 41u);
}

// Units -1 and 6 on standard output, which is attached to a socket that keeps
// the boundary of every write.
class ConsoleWriteTest : public ::testing::Test {
 protected:
  // The variables are cleared because either one would send its unit to a named file and not to
  // standard output.
  void SetUp() override {
    ::unsetenv("FOR_PRINT");
    ::unsetenv("FORT6");
    resetUnitsForTesting();
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets_), 0);
  }
  // Standard output is restored here as well, in case a test stops before doing it, and before the
  // socket ends are closed.
  void TearDown() override {
    restoreStdout();
    resetUnitsForTesting();
    ::close(sockets_[0]);
    ::close(sockets_[1]);
  }
  void captureStdout() {
    // Text already buffered in stdout must go to the real output now; flushed later, it would land
    // in the socket and be taken for a write under test.
    std::fflush(stdout);
    savedStdout_ = ::dup(STDOUT_FILENO);
    ::dup2(sockets_[0], STDOUT_FILENO);
  }
  void restoreStdout() {
    // -1 means standard output is not redirected, so the second call, from TearDown, does nothing.
    if (savedStdout_ < 0) return;
    ::dup2(savedStdout_, STDOUT_FILENO);
    ::close(savedStdout_);
    savedStdout_ = -1;
  }
  // One write call on the other side, or "" when none is pending.
  std::string nextWrite() {
    char buffer[1024];
    // MSG_DONTWAIT makes an empty socket return -1 at once, where a plain recv would block the
    // test. Each call takes one whole message, and one longer than the buffer would be cut.
    ssize_t n = ::recv(sockets_[1], buffer, sizeof buffer, MSG_DONTWAIT);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
  }

  int sockets_[2] = {-1, -1};
  int savedStdout_ = -1;
};

TEST_F(ConsoleWriteTest, EachLineIsOneWriteInOrder) {
  // With the number and newline this line is 311 bytes long, and it must still arrive as a single
  // write.
  const std::string wide(300, 'x');
  const FormatItem wideSpec[] = {literal(wide), intField(10)};
  captureStdout();
  writeFormatted(kDefaultOutputUnit, kLastRecord, {65912356, 1234.56789});
  writeFormatted(6, kCount, {502});
  writeFormatted(kDefaultOutputUnit, kThreeInts, {1, 32956178, 65912356});
  writeFormatted(6, wideSpec, {7});
  // Restored before the checks, so that failure messages go to the real output and not into the
  // socket.
  restoreStdout();

  EXPECT_EQ(nextWrite(), " LAST LINE IS  65912356   WL   1234.5679\n");
  EXPECT_EQ(nextWrite(), "       502 IS LAST LINE\n");
  EXPECT_EQ(nextWrite(), "         1  32956178  65912356\n");
  EXPECT_EQ(nextWrite(), wide + "         7\n");
  // Nothing may be left over, such as a newline sent in a write of its own.
  EXPECT_EQ(nextWrite(), "");
}

TEST(ConsoleWriteFailureTest, RefusedWriteEndsWith38) {
  struct Case {
    int unit;
    const char* variable;
    const char* line;
  };
  const Case cases[] = {
      {6, "FORT6", "error during write, unit 6, file /dev/full"},
      {kDefaultOutputUnit, "FOR_PRINT", "error during write, unit -1, file /dev/full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    // The variable is set and the units are reset inside the child, so neither change reaches
    // later tests.
    testing::expectDiagnostic(testing::runInChild([&] {
                                ::setenv(c.variable, "/dev/full", 1);
                                resetUnitsForTesting();
                                writeFormatted(c.unit, kCount, {1});
                              }),
                              38, c.line, "No space left on device");
  }
}

}  // namespace
}  // namespace varnel
