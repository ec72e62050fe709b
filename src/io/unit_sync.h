// Waiting until what a unit wrote is on the storage under its file, not
// only in the system's cache: after a power loss the file system may keep a
// later write of another file and lose this one.
#pragma once

#include "io/units.h"

namespace varnel {

// Waits until the bytes written to `c`, and the file size that reaches
// them, are stored; stops the run with 38 when the system cannot say so, or
// when the unit's name no longer reaches its file (ENOENT). A
// file that keeps no bytes (a character device such as /dev/null, a
// terminal, a pipe) has nothing to wait for and is not asked.
void syncUnit(const UnitConnection& c);

}  // namespace varnel
