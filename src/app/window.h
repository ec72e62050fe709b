// The window values derived from the control record before the search.
#pragma once

#include <cstdint>

#include "formats/control_record.h"

namespace varnel {

struct RunWindow {
  std::int32_t IGRIDBEG = 0;
  double WLMIN = 0;
  double WLMAX = 0;
};

// Stops the run (unit 93 named) when WLBEG or RATIOLG give no grid index.
RunWindow deriveWindow(const ControlRecord& control);

}  // namespace varnel
