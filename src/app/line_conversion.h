// The conversion loop: source records from ISTART up, one packed line each,
// appended until a wavelength lies above WLMAX or the list ends.
#pragma once

#include <cstdint>

#include "app/window.h"
#include "formats/control_record.h"
#include "io/units.h"

namespace varnel {

struct ConversionResult {
  std::int32_t NNEW = 0;
  double WLLAST = 0;
};

// Raises control.NLINES by one per appended line.
ConversionResult convertLines(UnitConnection& source, UnitConnection& lines, std::int32_t ISTART,
                              const RunWindow& window, ControlRecord& control);

}  // namespace varnel
