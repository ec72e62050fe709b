// Unit numbers, the files they reach, and the table of connected units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "runtime/file_names.h"
#include "runtime/open_units.h"

namespace varnel {

struct HeldOutput;

enum class Access { Sequential, Direct, Append };
enum class Form { Unformatted, Formatted };
enum class LockKind { None, Shared, Exclusive };

// What the run does with a unit's file; it decides which units may share one.
// A file written through a unit is no other record unit's, except an Unused
// one's. Console units write text from the file's start, which would destroy
// any record file, so they share a file only with each other, through one
// descriptor.
enum class FileUse {
  Read,     // read only (unit 11)
  Unused,   // connected but never read or written (unit 14): shares with any record unit
  Written,  // records written, perhaps also read (units 12 and 93)
  Console,  // console lines (units -1 and 6)
};

inline constexpr int kDefaultOutputUnit = -1;

struct UnitConnection {
  int unit = 0;
  int descriptor = -1;
  Access access = Access::Sequential;
  Form form = Form::Unformatted;
  std::int64_t recordLength = 0;  // direct access only, in bytes
  bool readOnly = false;
  LockKind lock = LockKind::None;
  bool seekable = false;
  bool standardStream = false;  // descriptor 0, 1 or 2: never closed
  FileUse use = FileUse::Written;
  // The file itself, from its status after the open: names cannot tell that
  // two links or a symbolic link reach one file. storesData marks a regular
  // file or block device, whose bytes two units could destroy for each other;
  // devices such as /dev/null and pipes keep nothing and may be shared.
  bool identified = false;
  bool storesData = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool truncateOnNextWrite = false;
  std::int64_t offset = 0;
  // Framed bytes of the record last appended at `offset` or being appended
  // there: a signal handler that finds the file ending less than that far
  // beyond `offset` has met a record cut short.
  std::size_t appending = 0;
  HeldOutput* held = nullptr;  // appended records waiting in memory (opt-in); nullptr: none
  // Direct access: the longest record a unit may have, in bytes.
  static constexpr std::int64_t kMaxRecordLength = 4096;
  // Fixed storage, as the signal handler reads it; last, so that a
  // connection is copied into the unit table only as far as its name goes.
  char name[kMaxFileName + 1] = {};

  std::string_view fileName() const { return name; }
};

struct OpenAttributes {
  Access access = Access::Sequential;
  Form form = Form::Unformatted;
  int recordLengthSetting = 0;  // direct access: record length in 4-byte units
  bool readOnly = false;
  LockKind lock = LockKind::None;
  bool unused = false;  // never read or written: its file may be another record unit's
};

// The file name of a unit opened without a name: FORTn, else "fort.n",
// "~/" expanded with HOME, made absolute. Fails with 43 when too long, or
// for "~/" while HOME is unset or empty (the name as given).
std::string unitFileName(int unit);

// Connects `unit` or stops the run through reportFailure.
UnitConnection& openUnit(int unit, const OpenAttributes& attributes);

// The connection of `unit`, or nullptr when it is not connected.
UnitConnection* findUnit(int unit);

// The connection for a record operation on a unit that the run may not have
// opened: connects it as sequential, unformatted, read-write, existing file.
UnitConnection& unitForRecordIO(int unit);

// The connection of a console unit (-1 or 6): standard output unless
// FOR_PRINT / FORT6 redirect it.
UnitConnection& consoleUnit(int unit);

// Notes the files that these units will reach, before any of them is
// connected, so that a failure that comes first still keeps its diagnostic
// out of them. Reports nothing: a name that cannot be had is simply not noted.
void noteRecordUnitFiles(std::initializer_list<int> units);

// True when a record unit (not a console unit) reaches, or is noted to
// reach, the regular file or block device with this device and inode.
// Async-signal-safe.
bool isRecordUnitFile(std::uint64_t device, std::uint64_t inode);

// Writes out the held records, cuts back a record that a signal met half
// appended, releases the locks and closes the
// descriptors of every connection, and returns the first failure (38 for
// held records that cannot be written out, 28 for a lock or a descriptor
// the system does not let go). Reports nothing itself: the failure path and
// the signal handlers call it too. Async-signal-safe.
[[nodiscard]] CloseFailure closeAllUnits();

// Tests only: forget every connection without closing (descriptors leak).
void resetUnitsForTesting();

}  // namespace varnel
