// The arithmetic that turns one source record into one packed line record.
// Every rounding sits where the stored bytes need it; TABLOG and AIRSHIFT
// must be filled first.
#pragma once

#include <cstdint>

#include "formats/packed_line.h"
#include "formats/source_line.h"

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

}  // namespace varnel
