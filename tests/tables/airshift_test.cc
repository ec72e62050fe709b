#include "tables/airshift.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "runtime/arithmetic_mode.h"

namespace varnel {
namespace {

class AirshiftTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setArithmeticMode();
    tabvacair(AIRSHIFT);
  }
};

std::string digits(double v, int significant) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*g", significant, v);
  return text;
}

// The formula with every intermediate forced through memory, so that each
// step is rounded to double on its own whatever the compiler would fuse or
// keep wider.
double steppedVacair(double w) {
  volatile double s = 1e7 / w;
  volatile double s2 = s * s;
  volatile double d1 = 1.3e10 - s2;
  volatile double a = 2406030.0 / d1;
  a = a + 1.0000834213;
  volatile double d2 = 3.89e9 - s2;
  volatile double b = 15997.0 / d2;
  volatile double n = a + b;
  return w / n;
}

TEST_F(AirshiftTest, ReferenceEntries) {
  struct Case {
    int k;
    const char* shift;
  };
  const Case cases[] = {
      {2000, "-0.0647941306"}, {5000, "-0.139440969"}, {10000, "-0.274080962"},
      {100000, "-2.72553849"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(digits(static_cast<double>(AIRSHIFT[c.k]), 9), c.shift) << "k = " << c.k;
}

TEST_F(AirshiftTest, WholeTableBitForBit) {
  int mismatches = 0;
  for (int k = 1; k <= kAirshiftSize; ++k) {
    float expected = 0.0f;
    if (k >= 2000) {
      volatile float grid = static_cast<float>(k) * 0.1f;
      const double w = static_cast<double>(grid);
      expected = static_cast<float>(steppedVacair(w) - w);
    }
    if (std::bit_cast<std::uint32_t>(AIRSHIFT[k]) != std::bit_cast<std::uint32_t>(expected)) {
      if (++mismatches <= 5)
        ADD_FAILURE() << "k = " << k << ": " << AIRSHIFT[k] << " instead of " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST_F(AirshiftTest, FormulaAndLookupExamples) {
  struct Case {
    double wl;
    const char* formula;
    const char* lookup;
  };
  const Case cases[] = {
      {500.0, "499.860559034", "499.860559031"},
      {656.4696, "656.288308651", "656.288300477"},  // index 6565
      {199.94, "199.875216277", "199.94"},           // index 1999: no shift
      {10000.0, nullptr, "9997.27446151"},           // index 100000
  };
  for (const Case& c : cases) {
    volatile double wl = c.wl;
    if (c.formula) {
      EXPECT_EQ(digits(vacair(wl), 12), c.formula) << "wl = " << c.wl;
    }
    EXPECT_EQ(digits(vacairtab(wl), 12), c.lookup) << "wl = " << c.wl;
  }
  for (double w : {199.94, 500.0, 656.4696, 1234.5678, 9999.95})
    EXPECT_EQ(vacair(w), steppedVacair(w)) << "w = " << w;
}

TEST_F(AirshiftTest, LookupPicksTheNearestGridPointHalvesUp) {
  const double entry2000 = static_cast<double>(-0.0647941306f);
  const double entry100000 = static_cast<double>(-2.72553849f);
  const double belowEnd = std::nextafter(10000.05, 0.0);
  struct Case {
    double wl;
    double shift;
  };
  const Case cases[] = {
      {199.94, 0.0},  {199.95, entry2000},       {200.049, entry2000},
      {9999.95, entry100000}, {10000.0, entry100000}, {belowEnd, entry100000},
  };
  for (const Case& c : cases) {
    volatile double wl = c.wl;
    EXPECT_EQ(vacairtab(wl), c.wl + c.shift) << "wl = " << digits(c.wl, 17);
  }
}

TEST_F(AirshiftTest, OutsideTheTable) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Index 0 or below: unchanged, like the unshifted start of the table.
  for (double wl : {0.04, 0.0, -0.0, -3.0, -1e300, -inf}) {
    volatile double v = wl;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(vacairtab(v)), std::bit_cast<std::uint64_t>(wl))
        << "wl = " << wl;
  }
  volatile double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(vacairtab(nan)));
  // Index above 100000: the formula.
  for (double wl : {10000.05, 10000.1, 25000.0, 1e300}) {
    volatile double v = wl;
    EXPECT_EQ(vacairtab(v), vacair(wl)) << "wl = " << wl;
    EXPECT_LT(vacairtab(v), wl);
  }
  volatile double vinf = inf;
  EXPECT_EQ(vacairtab(vinf), inf);
}

TEST_F(AirshiftTest, VanishingDenominatorGivesInfiniteTermWithoutTrap) {
  // Find a wavelength at which 3.89e9 - s^2 is exactly 0 near 160.334 nm.
  double w = 1e7 / std::sqrt(3.89e9);
  for (int i = 0; i < 64; ++i) w = std::nextafter(w, 0.0);
  bool found = false;
  for (int i = 0; i < 128 && !found; ++i, w = std::nextafter(w, 1e9)) {
    volatile double s = 1e7 / w;
    volatile double s2 = s * s;
    found = s2 == 3.89e9;
    if (found) {
      volatile double v = w;
      EXPECT_EQ(vacair(v), 0.0) << "w = " << digits(w, 17);  // w / infinity
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace varnel

namespace varnel {
namespace {

// A run leaves AIRSHIFT unfilled and the lookup makes each entry it reaches:
// every lookup, and the entry left behind, must be what the filled table
// gives, also for entries reached twice and for the unshifted ones below
// 200 nm.
TEST_F(AirshiftTest, EntriesMadeOnFirstUseAreTheFilledTablesEntries) {
  static float filled[kAirshiftSize + 1];
  tabvacair(filled);
  std::fill(std::begin(AIRSHIFT), std::end(AIRSHIFT), 0.0f);
  int mismatches = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (int k = 1; k <= kAirshiftSize; k += pass == 0 ? 7 : 1) {
      const double wl = k * 0.1 + 0.03;  // rounds to index k
      const double expected = wl + static_cast<double>(filled[k]);
      if (std::bit_cast<std::uint64_t>(vacairtab(wl)) != std::bit_cast<std::uint64_t>(expected) &&
          ++mismatches <= 5)
        ADD_FAILURE() << "k = " << k << " pass " << pass;
    }
  }
  EXPECT_EQ(mismatches, 0);
  for (int k = 1; k <= kAirshiftSize; ++k)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(AIRSHIFT[k]), std::bit_cast<std::uint32_t>(filled[k])) << k;
}

}  // namespace
}  // namespace varnel
