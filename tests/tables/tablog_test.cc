#include "tables/tablog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "runtime/arithmetic_mode.h"

namespace varnel {
namespace {

// The rule is applied under the run's arithmetic mode, as the build does.
class TablogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setArithmeticMode(); }
};

std::string nineDigits(float v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.8e", static_cast<double>(v));
  return text;
}

TEST_F(TablogTest, NotableEntries) {
  struct Case {
    int k;
    const char* value;
  };
  // Entry 9384 is not the float nearest 1e-07 (1.00000001e-07): the exponent
  // is rounded to single before the power.
  const Case cases[] = {
      {1, "4.13998404e-17"},     {2, "4.14954062e-17"},     {9384, "9.99998875e-08"},
      {16383, "9.97700036e-01"}, {16385, "1.00230527e+00"}, {32767, "2.41546813e+16"},
      {32768, "2.42103334e+16"},
  };
  for (const Case& c : cases) EXPECT_EQ(nineDigits(TABLOG[c.k]), c.value) << "k = " << c.k;
  EXPECT_EQ(TABLOG[16384], 1.0f);
}

TEST_F(TablogTest, EveryEntryIsTheCorrectlyRoundedPowerOfItsSingleExponent) {
  // The product n * single(0.001) is exact in double; rounding it to single
  // gives the exponent. The power in extended precision, rounded once to
  // single, is the correctly rounded entry (no power lies near a boundary).
  // Entry 0 continues the rule with n = -16384.
  const double step = static_cast<double>(0.001f);
  int mismatches = 0;
  for (int k = 0; k <= kTablogSize; ++k) {
    const float x = static_cast<float>(static_cast<double>(k - 16384) * step);
    const float expected = static_cast<float>(std::pow(10.0L, static_cast<long double>(x)));
    if (std::bit_cast<std::uint32_t>(TABLOG[k]) != std::bit_cast<std::uint32_t>(expected)) {
      if (++mismatches <= 5)
        ADD_FAILURE() << "k = " << k << ": " << nineDigits(TABLOG[k]) << " instead of "
                      << nineDigits(expected);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// The entries built into the program are the rule's, made here under the
// run's mode on this machine: a build that generated them differently (or
// a stale generated file) shows here.
TEST_F(TablogTest, BuiltInEntriesAreTheRulesEntries) {
  int mismatches = 0;
  for (int k = 0; k <= kTablogSize; ++k) {
    volatile int index = k;  // not folded at build time, outside the run's mode
    const float made = tablogEntry(index);
    if (std::bit_cast<std::uint32_t>(TABLOG[k]) != std::bit_cast<std::uint32_t>(made) && ++mismatches <= 5)
      ADD_FAILURE() << "k = " << k << ": " << nineDigits(TABLOG[k]) << " built in, " << nineDigits(made) << " made";
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace varnel
