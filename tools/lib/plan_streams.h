// Standard output or error redirected onto a file of a plan: what a
// command about the plan prints would land in a window's line or control
// file, the list or the manifest, as a run's console redirected onto its
// own files would, where varnel refuses it.
#pragma once

#include <string>

#include "lib/window_plan.h"

namespace varnel::toolkit {

// Throws DataError naming the stream and the file when standard output or
// error is the manifest, the list, or a window's fort.12, fort.14, fort.93
// or window.lock, before anything is done (a plan still to be written
// holds only its list). A standard error that is one of
// them is put on /dev/null first: the refusal must not land there either,
// and the status still tells.
void refuseStreamsIntoPlan(const std::string& planDirectory, const WindowPlan& plan);

}  // namespace varnel::toolkit
