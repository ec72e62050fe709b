// The opt-in buffer of an appended unit: records collected in memory and
// written in large blocks. Only whole records are ever held or written.
#pragma once

#include <cstddef>

#include "io/units.h"

namespace varnel {

// Gives `c` a buffer of `capacity` bytes (0: none). Called once, at start;
// stops the run with 41 when the memory cannot be obtained.
void holdOutput(UnitConnection& c, std::size_t capacity);

// Writes what `c` holds. Async-signal-safe. On failure the bytes of a record
// cut short are removed again, so the file ends on a whole record, and the
// errno is returned; 0 on success.
int flushHeldOutput(UnitConnection& c);

// Parses a size such as "1048576", "512K" or "4M"; 0 for an unset, empty or
// malformed value (the unbuffered mode).
std::size_t parseBufferSize(const char* value);

}  // namespace varnel
