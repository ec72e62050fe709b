// Descriptors 0, 1 and 2 at start: the units take the lowest free
// descriptors, so a standard stream left closed would be reused by a unit's
// file and console lines or diagnostics would be written into it.
#pragma once

namespace varnel {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is not open. Runs
// before any file is opened; fails with 30 on the stream's unit (5, 6 or 0)
// when /dev/null cannot be opened.
void openClosedStandardStreams();

}  // namespace varnel
