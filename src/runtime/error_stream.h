// The diagnostic stream: standard error, or the file FORT0 names, appended
// from the first diagnostic on; never a file of one of the run's units.
#pragma once

#include <string_view>

namespace varnel {

// Reads FORT0 once. The signal handlers need it read before a signal can
// arrive (they cannot allocate); the failure path reads it on first use.
void prepareErrorStream();

// Reopens standard error on that file the first time it is called, unless
// the name reaches a unit's file, which is never opened for this (a close
// of another descriptor of it would drop what the run holds on it).
// Async-signal-safe once prepareErrorStream has run.
void redirectErrorStreamOnce();

// Writes `text` to standard error, or nothing when standard error reaches a
// unit's file (or the file it reaches cannot be told): text there would
// break the records. Asked at every write, since a unit may be connected,
// or a name resolve, after the start. Async-signal-safe.
void writeDiagnosticText(std::string_view text);

}  // namespace varnel
