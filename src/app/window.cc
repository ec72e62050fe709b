#include "app/window.h"

#include <cmath>

#include "app/int32_arithmetic.h"
#include "runtime/messages.h"

namespace varnel {

Message windowRefusal(double WLBEG, double WLEND, double RATIOLG) {
  // Without a logarithm of WLBEG, or with a step that is not a positive
  // number, the grid index would be whatever the conversion instruction
  // makes of an infinity or a NaN: refuse rather than write such positions.
  if (!(WLBEG > 0.0) || !std::isfinite(WLBEG)) return kBadWindowStart;
  if (!(RATIOLG > 0.0) || !std::isfinite(RATIOLG)) return kBadGridStep;
  const double quotient = std::log(WLBEG) / RATIOLG;
  if (!(quotient > -2147483649.0 && quotient < 2147483647.0)) return kGridIndexRange;
  // No wavelength compares above a NaN ceiling: the conversion would append
  // every record from the start to the end of the list.
  if (std::isnan(WLEND)) return kBadWindowEnd;
  return Message{};
}

RunWindow deriveWindow(const ControlRecord& control) {
  const double wlbeg = control.WLBEG;
  const double ratiolg = control.RATIOLG;
  const double quotient = std::log(wlbeg) / ratiolg;
  std::int32_t g = truncToInt32(quotient);
  if (wlbeg > std::exp(static_cast<double>(g) * ratiolg)) g = g + 1;

  RunWindow w;
  w.IGRIDBEG = g;
  w.WLMIN = wlbeg - 1.0;
  w.WLMAX = control.WLEND + 1.0;
  return w;
}

}  // namespace varnel
