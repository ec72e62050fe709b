// The arithmetic that turns one source record into one packed line record.
// Every rounding sits where the stored bytes need it; TABLOG and AIRSHIFT
// must be filled first.
#pragma once

#include <cstdint>

#include "formats/packed_line.h"
#include "formats/source_line.h"
#include "tables/tablog.h"

namespace varnel {

struct LineWavelengths {
  double wlv;  // vacuum, nm
  double wl;   // the line's wavelength: air unless IFVAC is 1
};

LineWavelengths lineWavelengths(std::int32_t KWL, std::int32_t IFVAC);

struct ConversionValues {
  double RATIOLG;
  std::int32_t IGRIDBEG;
};

PackedLineRecord packLine(const SourceLineRecord& src, const LineWavelengths& w,
                          const ConversionValues& v);

// packLine in two halves, for the loop that reuses the first over a run of
// equal KWL. The first holds every item that depends on the wavelength
// alone, FACTOR and VALUE left at 0; the second the factor of FACTOR that
// depends on the wavelength.
struct WavelengthItems {
  PackedLineRecord record;
  float FREQ;
};
WavelengthItems wavelengthItems(const LineWavelengths& w, const ConversionValues& v);
// The line of `src` from the first half made for its KWL: packLine itself.
PackedLineRecord completeLine(const WavelengthItems& items, const SourceLineRecord& src);

// TABLOG(m) x 0.01502, the first single-precision product of FACTOR.
// Inline: the conversion loop makes it for every line.
inline constexpr float kFactorScale = 0.01502f;
inline float scaledTablog(std::int32_t m) { return tablog(m) * kFactorScale; }

inline constexpr float XISO[5] = {0.0f, 0.9976f, 0.0004f, 0.002f, 0.00001f};  // by ISO, 1..4

// FACTOR from the product above: the same roundings, in the same order, as
// packLine makes them. Inline: the conversion loop calls it once per line.
inline float lineFactor(float scaled, float FREQ, int ISO) {
  // May fall below the normal range; the run's flush-to-zero makes it 0.0.
  return (scaled / FREQ) * XISO[ISO];
}

}  // namespace varnel
