// The window values derived from the control record before the search.
#pragma once

#include <cstdint>

#include "formats/control_record.h"
#include "runtime/messages.h"

namespace varnel {

struct RunWindow {
  std::int32_t IGRIDBEG = 0;
  double WLMIN = 0;
  double WLMAX = 0;
};

// 0, or the message number of a control record the run refuses: 95, 96, 97
// for a WLBEG or RATIOLG that gives no grid index (not a positive finite
// number, or a grid start g for which g or g + 1 would not fit in 32 bits),
// then 99 for a WLEND that is not a number. An infinite WLEND is a window
// to the end (or below the start) of the list.
Message windowRefusal(double WLBEG, double WLEND, double RATIOLG);

// The window of a control record that windowRefusal accepts.
RunWindow deriveWindow(const ControlRecord& control);

}  // namespace varnel
