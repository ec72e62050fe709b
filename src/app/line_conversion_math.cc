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

constexpr float kDivisorScale = 12.5664f;  // not single(4 pi)

}  // namespace

LineWavelengths lineWavelengths(std::int32_t KWL, std::int32_t IFVAC) {
  const double wlv = sourceWavelength(KWL);
  return {wlv, IFVAC != 1 ? vacairtab(wlv) : wlv};
}

WavelengthItems wavelengthItems(const LineWavelengths& w, const ConversionValues& v) {
  // FREQ always comes from the vacuum wavelength, also for air lines.
  const float FREQ = static_cast<float>(kFreqNumerator / w.wlv);
  const double lnwl = std::log(w.wl);
  const float A = static_cast<float>((kTermaScale / (w.wl * w.wl)) * kTermaFactor);
  const float W = FREQ * kDivisorScale;
  // Unclamped and wrapping: lines far outside the grid still get a position.
  const std::int32_t nearest = truncToInt32(lnwl / v.RATIOLG + 0.5);
  const std::int32_t LINEPOS = wrapAdd(wrapSub(nearest, v.IGRIDBEG), 1);
  return {{LINEPOS, 0.0f, kCODE534, 0.0f, A / W, tablog(1) / W, tablog(9384) / W, 0.0f}, FREQ};
}

PackedLineRecord completeLine(const WavelengthItems& items, const SourceLineRecord& src) {
  PackedLineRecord record = items.record;
  // m = 0 (code 0) reads entry 0, the table's rule extended one step down.
  const std::int32_t m = codeMagnitude(src.KLOGF);
  record.FACTOR = lineFactor(scaledTablog(m), items.FREQ, isotopeClass(src.KVALUE, src.KLOGF));
  record.VALUE = static_cast<float>(codeMagnitude(src.KVALUE));
  return record;
}

PackedLineRecord packLine(const SourceLineRecord& src, const LineWavelengths& w,
                          const ConversionValues& v) {
  return completeLine(wavelengthItems(w, v), src);
}

}  // namespace varnel
