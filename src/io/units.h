// Connecting units to their files and closing them all: the open with its
// status, lock and refusals, the console units, the close at the end.
#pragma once

#include "io/shared_files.h"
#include "io/unit_file_names.h"
#include "io/unit_table.h"
#include "runtime/open_units.h"

namespace varnel {

struct OpenAttributes {
  Access access = Access::Sequential;
  Form form = Form::Unformatted;
  int recordLengthSetting = 0;  // direct access: record length in 4-byte units
  bool readOnly = false;
  LockKind lock = LockKind::None;
  bool unused = false;  // never read or written: its file may be another record unit's
};

// Connects `unit` or stops the run through reportFailure.
UnitConnection& openUnit(int unit, const OpenAttributes& attributes);

// The connection for a record operation on a unit that the run may not have
// opened: connects it as sequential, unformatted, read-write, existing file.
UnitConnection& unitForRecordIO(int unit);

// The connection of a console unit (-1 or 6): standard output unless
// FOR_PRINT / FORT6 redirect it.
UnitConnection& consoleUnit(int unit);

// Writes out the held records, cuts back a record that a signal met half
// appended, releases the locks and closes the
// descriptors of every connection, and returns the first failure (38 for
// held records that cannot be written out, 28 for a lock or a descriptor
// the system does not let go). Reports nothing itself: the failure path and
// the signal handlers call it too. Async-signal-safe.
[[nodiscard]] CloseFailure closeAllUnits();

// Tests only: forget every connection and noted file without closing
// (descriptors leak).
void resetUnitsForTesting();

}  // namespace varnel
