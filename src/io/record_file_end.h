// Whether a file of length-delimited records ends on a whole record: what a
// run killed while it appended (SIGKILL, a power loss) leaves is part of one,
// and records appended after it could never be read back in step.
#pragma once

#include "io/units.h"

namespace varnel {

// Reads the last length word of `c`'s file, whose end is `c.offset` (an
// append unit as connected), and the leading word it points back to. True
// for a unit that is not seekable or is empty. A failed read stops the run
// with 39.
bool endsOnWholeRecord(const UnitConnection& c);

}  // namespace varnel
