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

// 0, or the message number (95, 96, 97) of a WLBEG or RATIOLG that gives no
// grid index: not a positive finite number, or a grid start g for which g
// or g + 1 would not fit in 32 bits.
int windowRefusal(double WLBEG, double RATIOLG);

// Stops the run (unit 93 named) when windowRefusal refuses the record.
RunWindow deriveWindow(const ControlRecord& control);

}  // namespace varnel
