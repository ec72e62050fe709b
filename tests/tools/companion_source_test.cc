// The premise of the window count of `source info`: in the run's arithmetic,
// the wavelength the conversion compares with WLMAX never falls as KWL rises,
// except once, where the air table's shift begins (199.95 nm).
#include <gtest/gtest.h>

#include <cstdint>

#include "app/line_conversion_math.h"
#include "runtime/arithmetic_mode.h"
#include "support/sparse_list.h"
#include "tables/airshift.h"

namespace varnel::testing {
namespace {

TEST(CompanionSource, ConversionWavelengthRisesWithKwlButAtTheAirTableStep) {
  setArithmeticMode();
  tabvacair(AIRSHIFT);
  // From below the table's shifted part to past its end, where the formula
  // takes over: 150 nm to 12,000 nm, every KWL.
  const std::int32_t from = kwlAtOrAbove(150.0), to = kwlAtOrAbove(12000.0);
  for (std::int32_t ifvac : {1, 0}) {
    SCOPED_TRACE(ifvac);
    std::int64_t falls = 0;
    std::int32_t where = 0;
    double previous = lineWavelengths(from, ifvac).wl;
    for (std::int32_t k = from + 1; k <= to; ++k) {
      const double wl = lineWavelengths(k, ifvac).wl;
      if (wl < previous) {
        ++falls;
        where = k;
      }
      previous = wl;
    }
    EXPECT_EQ(falls, ifvac == 1 ? 0 : 1);
    if (ifvac != 1) {
      EXPECT_LT(lineWavelengths(where - 1, ifvac).wlv, 199.95);
      EXPECT_GE(lineWavelengths(where, ifvac).wlv, 199.95);
    }
  }
}

}  // namespace
}  // namespace varnel::testing
