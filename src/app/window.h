// The window values derived from the control record before the search, and
// the values of it that the run refuses.
#pragma once

#include <cstdint>

namespace varnel {

// What the search and the conversion compare with.
struct WindowBounds {
  double WLMIN = 0;
  double WLMAX = 0;
};

struct RunWindow {
  std::int32_t IGRIDBEG = 0;
  double WLMIN = 0;
  double WLMAX = 0;
};

// Each refusal is 0, or the number of the message that stops the run. They
// return rather than stop: the companion tool judges each item that a
// command names apart from the others, and predicts what a run would do.
//
// 95: a WLBEG that is not a positive finite number.
int windowStartRefusal(double WLBEG);
// 96: a RATIOLG that is not a positive finite number.
int gridStepRefusal(double RATIOLG);
// 97: a grid start g for which g or g + 1 would not fit in 32 bits, for a
// WLBEG and a RATIOLG that each pass on their own.
int gridIndexRefusal(double WLBEG, double RATIOLG);
// 99: a WLEND that is not a number. An infinite WLEND is a window to the
// end (or below the start) of the list.
int windowEndRefusal(double WLEND);
// The first of 95, 96 and 97: no grid start.
int gridRefusal(double WLBEG, double RATIOLG);
// The first of the four in the run's order.
int windowRefusal(double WLBEG, double WLEND, double RATIOLG);

// The smallest grid index whose wavelength lies at or above WLBEG, as the
// run's operations evaluate it.
std::int32_t gridStart(double WLBEG, double RATIOLG);

// Needs no step: the companion tool predicts a window given without one.
WindowBounds windowBounds(double WLBEG, double WLEND);

// Defined for any values: IGRIDBEG means nothing for a window that
// windowRefusal refuses, WLMIN and WLMAX are what the run would compare with.
RunWindow deriveWindow(double WLBEG, double WLEND, double RATIOLG);

}  // namespace varnel
