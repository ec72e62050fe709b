// Unit numbers, the files they reach, and the table of connected units.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnel {

enum class Access { Sequential, Direct, Append };
enum class Form { Unformatted, Formatted };
enum class LockKind { None, Shared, Exclusive };

inline constexpr std::size_t kMaxFileName = 4096;
inline constexpr int kDefaultOutputUnit = -1;

struct UnitConnection {
  int unit = 0;
  char name[kMaxFileName + 1] = {};  // fixed storage: the signal handler reads it
  int descriptor = -1;
  Access access = Access::Sequential;
  Form form = Form::Unformatted;
  std::int64_t recordLength = 0;  // direct access only, in bytes
  bool readOnly = false;
  LockKind lock = LockKind::None;
  bool seekable = false;
  bool standardStream = false;  // descriptor 0, 1 or 2: never closed
  bool truncateOnNextWrite = false;
  std::int64_t offset = 0;
  // Buffered appending (opt-in): whole framed records waiting to be written
  // at heldStart. The signal handler writes them out too, so the counters
  // change only once a record is complete.
  unsigned char* held = nullptr;
  std::size_t heldCapacity = 0;
  volatile std::size_t heldBytes = 0;
  volatile std::int64_t heldStart = 0;
  std::size_t heldRecordSize = 0;  // framed size shared by every held record, 0 if mixed
  // Direct access: the bytes of the last record read (capacity kMaxRecordLength).
  static constexpr std::int64_t kMaxRecordLength = 4096;
  unsigned char recordBuffer[kMaxRecordLength] = {};

  std::string_view fileName() const { return name; }
};

struct OpenAttributes {
  Access access = Access::Sequential;
  Form form = Form::Unformatted;
  int recordLengthSetting = 0;  // direct access: record length in 4-byte units
  bool readOnly = false;
  LockKind lock = LockKind::None;
};

// The value of a file-naming variable without the blanks around it.
std::string_view trimBlanks(std::string_view s);

// The file name of a unit opened without a name: FORTn, else "fort.n",
// "~/" expanded with HOME, made absolute. Fails with 43 when too long.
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

// Closes every connection; a failing close reports 28.
void closeAllUnits();

// Async-signal-safe: releases locks and closes descriptors, reporting nothing.
void closeAllUnitsQuietly();

// Visits every connected unit (the signal handler and buffered writers use it).
template <typename F>
void forEachUnit(F&& f);

namespace detail {
inline constexpr int kMaxUnits = 8;
extern UnitConnection gUnits[kMaxUnits];
extern volatile int gUnitUsed[kMaxUnits];
}  // namespace detail

template <typename F>
void forEachUnit(F&& f) {
  for (int i = 0; i < detail::kMaxUnits; ++i)
    if (detail::gUnitUsed[i]) f(detail::gUnits[i]);
}

// Tests only: forget every connection without closing (descriptors leak).
void resetUnitsForTesting();

}  // namespace varnel
