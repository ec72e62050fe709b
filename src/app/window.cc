#include "app/window.h"

#include <cmath>

#include "app/int32_arithmetic.h"
#include "runtime/messages.h"

namespace varnel {

// Without a logarithm of WLBEG, or with a step that is not a positive
// number, the grid index would be whatever the conversion instruction makes
// of an infinity or a NaN: refuse rather than write such positions.
int windowStartRefusal(double WLBEG) {
  return WLBEG > 0.0 && std::isfinite(WLBEG) ? 0 : kBadWindowStart;
}

int gridStepRefusal(double RATIOLG) {
  return RATIOLG > 0.0 && std::isfinite(RATIOLG) ? 0 : kBadGridStep;
}

int gridIndexRefusal(double WLBEG, double RATIOLG) {
  const double quotient = std::log(WLBEG) / RATIOLG;
  return quotient > -2147483649.0 && quotient < 2147483647.0 ? 0 : kGridIndexRange;
}

// No wavelength compares above a NaN ceiling: the conversion would append
// every record from the start to the end of the list.
int windowEndRefusal(double WLEND) { return std::isnan(WLEND) ? kBadWindowEnd : 0; }

int gridRefusal(double WLBEG, double RATIOLG) {
  if (int number = windowStartRefusal(WLBEG)) return number;
  if (int number = gridStepRefusal(RATIOLG)) return number;
  return gridIndexRefusal(WLBEG, RATIOLG);
}

int windowRefusal(double WLBEG, double WLEND, double RATIOLG) {
  if (int number = gridRefusal(WLBEG, RATIOLG)) return number;
  return windowEndRefusal(WLEND);
}

std::int32_t gridStart(double WLBEG, double RATIOLG) {
  const double quotient = std::log(WLBEG) / RATIOLG;
  std::int32_t g = truncToInt32(quotient);
  if (WLBEG > std::exp(static_cast<double>(g) * RATIOLG)) g = g + 1;
  return g;
}

WindowBounds windowBounds(double WLBEG, double WLEND) { return {WLBEG - 1.0, WLEND + 1.0}; }

RunWindow deriveWindow(double WLBEG, double WLEND, double RATIOLG) {
  const WindowBounds bounds = windowBounds(WLBEG, WLEND);
  return {gridStart(WLBEG, RATIOLG), bounds.WLMIN, bounds.WLMAX};
}

}  // namespace varnel
