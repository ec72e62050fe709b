#include "app/line_conversion_math.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "runtime/arithmetic_mode.h"
#include "support/hex.h"
#include "support/record_bytes.h"
#include "tables/airshift.h"
#include "tables/tablog.h"

namespace varnel {
namespace {

// Every case runs in the run's arithmetic mode; the mode of the rest of the
// binary is put back afterwards. Inputs go through volatiles so that nothing
// is folded at build time outside that mode.
class LineConversionMathTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const unsigned saved = _mm_getcsr();
    setArithmeticMode();
    tabvacair(AIRSHIFT);
    _mm_setcsr(saved);
  }
  void SetUp() override {
    saved_ = _mm_getcsr();
    setArithmeticMode();
  }
  void TearDown() override { _mm_setcsr(saved_); }

  static PackedLineRecord convert(std::int32_t KWL, std::int16_t KVALUE, std::int16_t KLOGF,
                                  std::int32_t IFVAC, double RATIOLG, std::int32_t IGRIDBEG) {
    volatile std::int32_t kwl = KWL, ifvac = IFVAC, igridbeg = IGRIDBEG;
    volatile std::int16_t kvalue = KVALUE, klogf = KLOGF;
    volatile double ratiolg = RATIOLG;
    const LineWavelengths w = lineWavelengths(kwl, ifvac);
    return packLine({kwl, kvalue, klogf}, w, {ratiolg, igridbeg});
  }

 private:
  unsigned saved_ = 0;
};

// The record as it lies on disk: length word, body, length word.
std::string onDisk(const PackedLineRecord& r) {
  unsigned char body[kPackedBodyBytes];
  encodePackedBody(r, body);
  return "20000000 " + testing::hexWords(body, sizeof body) + " 20000000";
}

std::string digits(double v, int significant) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*g", significant, v);
  return text;
}

using testing::kWorkedKLOGF;
using testing::kWorkedKVALUE;
using testing::kWorkedKWL;
constexpr double kWorkedRATIOLG = 2.0e-6;
constexpr std::int32_t kWorkedIGRIDBEG = 3106804;  // WLBEG 499.5

TEST_F(LineConversionMathTest, WorkedLineBytesInVacuumAndAir) {
  // The air wavelength comes from the table's index 5000.
  struct Case {
    std::int32_t IFVAC;
    const char* wl;
    const char* bytes;
  };
  const Case cases[] = {
      {1, "500.000674", testing::kWorkedLineVacuum},
      {0, "499.861233", testing::kWorkedLineAir},
  };
  for (const Case& c : cases) {
    volatile std::int32_t kwl = kWorkedKWL, ifvac = c.IFVAC;
    EXPECT_EQ(digits(lineWavelengths(kwl, ifvac).wl, 9), c.wl) << "IFVAC = " << c.IFVAC;
    EXPECT_EQ(onDisk(convert(kWorkedKWL, kWorkedKVALUE, kWorkedKLOGF, c.IFVAC, kWorkedRATIOLG, kWorkedIGRIDBEG)),
              c.bytes)
        << "IFVAC = " << c.IFVAC;
  }
}

TEST_F(LineConversionMathTest, EveryIfvacButOneMeansAir) {
  // Seventeen digits tell every double apart: the worked line's vacuum and
  // air wavelengths, exactly.
  const char* const vacuum = "500.00067439757504";
  const char* const air = "499.86123342894234";
  for (std::int32_t IFVAC : {0, 2, -1, 1}) {
    volatile std::int32_t kwl = kWorkedKWL, ifvac = IFVAC;
    const LineWavelengths w = lineWavelengths(kwl, ifvac);
    EXPECT_EQ(digits(w.wlv, 17), vacuum) << "IFVAC = " << IFVAC;
    EXPECT_EQ(digits(w.wl, 17), IFVAC == 1 ? vacuum : air) << "IFVAC = " << IFVAC;
  }
}

TEST_F(LineConversionMathTest, FactorBelowNormalRangeIsWrittenAsZero) {
  // 300.000030 nm, class 4: the last product is about 6.22e-39.
  const PackedLineRecord r = convert(11407568, -7, -1, 1, kWorkedRATIOLG, 0);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(r.FACTOR), 0u);
  EXPECT_EQ(r.VALUE, 7.0f);
  EXPECT_GT(r.TERMA, 0.0f);
}

TEST_F(LineConversionMathTest, IsotopeClassWeightsTheFactor) {
  // Same |KLOGF| in every class: the factors stand as the fractions do.
  const float iso1 = convert(kWorkedKWL, 5, 15000, 1, kWorkedRATIOLG, 0).FACTOR;
  struct Case {
    std::int16_t KVALUE;
    std::int16_t KLOGF;
    double ratio;
  };
  const Case cases[] = {{5, -15000, 0.0004 / 0.9976},
                        {0, 15000, 0.002 / 0.9976},
                        {-5, 15000, 0.002 / 0.9976},
                        {-5, -15000, 0.00001 / 0.9976}};
  for (const Case& c : cases) {
    const float f = convert(kWorkedKWL, c.KVALUE, c.KLOGF, 1, kWorkedRATIOLG, 0).FACTOR;
    EXPECT_NEAR(static_cast<double>(f) / static_cast<double>(iso1), c.ratio, c.ratio * 1e-6)
        << c.KVALUE << ", " << c.KLOGF;
  }
}

TEST_F(LineConversionMathTest, CodeMagnitudesSelectEntries) {
  auto factor = [](std::int16_t KLOGF) {
    return static_cast<double>(convert(kWorkedKWL, 5, KLOGF, 1, kWorkedRATIOLG, 0).FACTOR);
  };
  // Neighbouring entries stand 10^0.001 apart, give or take the rounding of
  // their single exponents (a few 1e-6 at |x| near 16).
  const double step = std::pow(10.0, 0.001);
  // -32768 reads the last entry, one step above 32767.
  EXPECT_NEAR(factor(-32768) / factor(-32767), step, 1e-5);
  // +1 and -1 read entry 1 (class 1 against 2); code 0 reads entry 0, one
  // step below entry 1, in class 2.
  EXPECT_NEAR(factor(1) / factor(-1), 0.9976 / 0.0004, 1e-3);
  EXPECT_NEAR(factor(-1) / factor(0), step, 1e-5);
  EXPECT_EQ(convert(kWorkedKWL, -32768, 1, 1, kWorkedRATIOLG, 0).VALUE, 32768.0f);
  EXPECT_EQ(convert(kWorkedKWL, 0, 1, 1, kWorkedRATIOLG, 0).VALUE, 0.0f);
}

TEST_F(LineConversionMathTest, GridPositionTruncatesAndWraps) {
  // For the worked line ln(wl) / 2e-6 = 3107304.72, nearest point 3107305.
  struct Case {
    double RATIOLG;
    std::int32_t IGRIDBEG;
    std::int32_t LINEPOS;
  };
  const Case cases[] = {
      {kWorkedRATIOLG, kWorkedIGRIDBEG, 502},
      {kWorkedRATIOLG, 3107306, 0},
      {kWorkedRATIOLG, 3200000, -92694},
      // -3107304.72 + 0.5 truncates toward zero, not down.
      {-kWorkedRATIOLG, 0, -3107303},
      // The subtraction overflows and wraps.
      {kWorkedRATIOLG, INT32_MIN + 10, 3107305 - 10 + 1 + INT32_MIN},
      // The subtraction lands on INT32_MAX; the +1 wraps.
      {kWorkedRATIOLG, 3107305 - INT32_MAX, INT32_MIN},
      // A quotient beyond 32 bits converts to INT32_MIN.
      {1e-12, 0, INT32_MIN + 1},
      {0.0, 1, INT32_MIN},
  };
  for (const Case& c : cases)
    EXPECT_EQ(convert(kWorkedKWL, 1234, -15000, 1, c.RATIOLG, c.IGRIDBEG).LINEPOS, c.LINEPOS)
        << "RATIOLG = " << c.RATIOLG << ", IGRIDBEG = " << c.IGRIDBEG;
}

}  // namespace
}  // namespace varnel
