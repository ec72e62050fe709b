// Whether a plan's list is still the list the plan was made from. The
// windows of a plan are only one result when every one of them reads the
// same list: a list regenerated or replaced under the same name would give
// the windows still to run other lines than the complete ones hold, and a
// window whose count happened to match would pass for complete. A
// fingerprint of the list's size and bytes sampled across it, written into
// the manifest, tells such a list apart at the cost of a few reads; it
// follows the list when the list is moved or copied.
#pragma once

#include <string>

#include "lib/window_plan.h"

namespace varnel::toolkit {

// 16 hexadecimal digits; throws DataError when the list cannot be read.
std::string listFingerprint(const std::string& path);

// Empty while the plan's list matches the fingerprint its manifest holds
// (or it holds none, or the list cannot be read: the windows that need it
// fail on their own); else the one line that fails each window still to
// run.
std::string listChangedSincePlan(const WindowPlan& plan);

}  // namespace varnel::toolkit
