#include "app/line_conversion_math.h"

#include <cmath>

#include "app/int32_arithmetic.h"
#include "tables/airshift.h"
#include "tables/tablog.h"

namespace varnel {
namespace {

// Single-precision constants that enter double arithmetic keep their single
// value: the stored bytes were made that way.
constexpr double kFreqNumerator = 299792462472282112.0;
constexpr double kTermaScale = 22229999943680.0;
constexpr double kTermaFactor = 0.0010000000474974513;
static_assert(kFreqNumerator == static_cast<double>(2.99792458e17f));
static_assert(kTermaScale == static_cast<double>(2.223e13f));
static_assert(kTermaFactor == static_cast<double>(0.001f));

constexpr float kFactorScale = 0.01502f;
constexpr float kDivisorScale = 12.5664f;  // not single(4 pi)
constexpr float XISO[5] = {0.0f, 0.9976f, 0.0004f, 0.002f, 0.00001f};  // by ISO, 1..4

}  // namespace

LineWavelengths lineWavelengths(std::int32_t KWL, std::int32_t IFVAC) {
  const double wlv = sourceWavelength(KWL);
  return {wlv, IFVAC != 1 ? vacairtab(wlv) : wlv};
}

PackedLineRecord packLine(const SourceLineRecord& src, const LineWavelengths& w,
                          const ConversionValues& v) {
  // FREQ always comes from the vacuum wavelength, also for air lines.
  const float FREQ = static_cast<float>(kFreqNumerator / w.wlv);
  const double lnwl = std::log(w.wl);
  const int ISO = isotopeClass(src.KVALUE, src.KLOGF);
  const float A = static_cast<float>((kTermaScale / (w.wl * w.wl)) * kTermaFactor);
  const float VALUE = static_cast<float>(codeMagnitude(src.KVALUE));
  // m = 0 (code 0) reads entry 0, the table's rule extended one step down.
  const std::int32_t m = codeMagnitude(src.KLOGF);
  // May fall below the normal range; the run's flush-to-zero makes it 0.0.
  const float FACTOR = ((TABLOG[m] * kFactorScale) / FREQ) * XISO[ISO];
  const float W = FREQ * kDivisorScale;
  // Unclamped and wrapping: lines far outside the grid still get a position.
  const std::int32_t nearest = truncToInt32(lnwl / v.RATIOLG + 0.5);
  const std::int32_t LINEPOS = wrapAdd(wrapSub(nearest, v.IGRIDBEG), 1);
  return {LINEPOS,   FACTOR,           kCODE534,         VALUE,
          A / W,     TABLOG[1] / W,    TABLOG[9384] / W, 0.0f};
}

}  // namespace varnel
