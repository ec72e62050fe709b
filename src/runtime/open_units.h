// The run's units as the process around them sees them: the failure path
// and the signal handlers close every unit, and the diagnostics must never
// be appended to a unit's file. The units live in the layer above, so the
// run registers these two services once, at start; until then there is no
// unit to close and no file to avoid.
#pragma once

#include <cstdint>

#include "runtime/messages.h"

namespace varnel {

// A failure found while the units are closed, to be reported by the caller:
// the closing goes on past it to the last unit. Number 0: none.
struct CloseFailure {
  Message number{};
  int unit = 0;
  const char* fileName = "";
  int systemError = 0;
};

struct OpenUnits {
  // Writes out held records, releases locks and closes every unit; returns
  // the first failure and reports nothing. Async-signal-safe.
  CloseFailure (*closeAll)() = nullptr;
  // True when a record unit (not a console unit) reaches the file with this
  // device and inode. Async-signal-safe.
  bool (*holdsRecordFile)(std::uint64_t device, std::uint64_t inode) = nullptr;
};

void registerOpenUnits(const OpenUnits& units);

// The registered services, or nothing to close and no such file.
CloseFailure closeOpenUnits();
bool isOpenUnitFile(std::uint64_t device, std::uint64_t inode);

}  // namespace varnel
