// FORT0: a file that takes the diagnostics, appended, from the first one on.
#pragma once

namespace varnel {

// Reads FORT0 once. The signal handlers need it read before a signal can
// arrive (they cannot allocate); the failure path reads it on first use.
void prepareErrorStream();

// Reopens standard error on that file the first time it is called.
// Async-signal-safe once prepareErrorStream has run.
void redirectErrorStreamOnce();

}  // namespace varnel
