// Whether a file of length-delimited records ends on a whole record with a
// body: what a run killed while it appended (SIGKILL) leaves is part of one,
// what a crash leaves may be zero bytes (empty records), and records
// appended after either could never be read back in step.
#pragma once

#include "io/units.h"

namespace varnel {

// Reads the last length word of `c`'s file, whose end is `c.offset` (an
// append unit as connected), and the leading word it points back to. True
// for a unit that is not seekable or is empty; false when the last record
// is empty. A failed read stops the run
// with 39.
bool endsOnWholeRecord(const UnitConnection& c);

}  // namespace varnel
