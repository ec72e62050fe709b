// A window whose WLEND lies below its WLBEG. The run takes it without a
// word, but it is a slip of the order of the two ends: the run's search
// starts at WLBEG - 1 and its conversion stops above WLEND + 1, so it
// appends the lines between those two at most, without the margins, and
// none once the ends lie 2 nm apart. The commands that take a window judge
// it by this one rule.
#pragma once

#include <optional>
#include <string>

namespace varnel::toolkit {

// "WLEND=500 lies below WLBEG=501: a reversed window (...)", or nullopt for
// a window in order (or one with a NaN end, which the run refuses on its own).
std::optional<std::string> reversedWindowText(double WLBEG, double WLEND);

}  // namespace varnel::toolkit
