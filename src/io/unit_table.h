// A unit's connection and the table of connected units, which the failure
// path and the signal handlers walk too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/file_names.h"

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

inline constexpr int kMaxUnits = 8;

// Enters a connection made in full into a free slot of the table and returns
// the table's copy. A full table ends the run with 41 (`unitForReport`, the
// connection's name), its descriptor closed first unless it is a standard
// stream's.
UnitConnection& registerConnection(const UnitConnection& c, int unitForReport);

// The connection of `unit`, or nullptr when it is not connected.
UnitConnection* findUnit(int unit);

// The connection in `slot` (0 to kMaxUnits - 1), or nullptr when the slot is
// free. Async-signal-safe.
UnitConnection* connectionInSlot(int slot);

// Frees the slot of a connection that is being closed: from then on no
// signal handler walks it. Async-signal-safe.
void releaseSlot(int slot);

// Tests only: forget every connection without closing (descriptors leak).
void forgetConnections();

}  // namespace varnel
