/*
 * Compares the two ends of a window so that equal or NaN ends give nullopt, and words the finding
 * otherwise.
 */
#include "lib/reversed_window.h"

#include "lib/value_text.h"

namespace varnel::toolkit {

std::optional<std::string> reversedWindowText(double WLBEG, double WLEND) {
  if (!(WLEND < WLBEG)) return std::nullopt;
  return "WLEND=" + exactDecimal(WLEND) + " lies below WLBEG=" + exactDecimal(WLBEG) +
         ": a reversed window (the run stops at the first line above WLEND + 1)";
}

}  // namespace varnel::toolkit
