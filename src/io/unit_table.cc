#include "io/unit_table.h"

#include <unistd.h>

#include <cstring>
#include <type_traits>

#include "io/held_output.h"
#include "runtime/failure.h"

namespace varnel {

namespace {

// The unit table; the failure path and the signal handlers walk it too.
UnitConnection gUnits[kMaxUnits];
volatile int gUnitUsed[kMaxUnits];

int freeSlot() {
  for (int i = 0; i < kMaxUnits; ++i)
    if (!gUnitUsed[i]) return i;
  return -1;
}

}  // namespace

// Fills the slot completely before marking it used, so a signal handler that
// walks the table never sees a half-made connection.
UnitConnection& registerConnection(const UnitConnection& c, int unitForReport) {
  int slot = freeSlot();
  if (slot < 0) {
    if (c.descriptor > 2) ::close(c.descriptor);
    reportFailure(kInsufficientMemory, unitForReport, c.fileName(), 0);
  }
  // Up to the name's end: the whole array would fault in pages of the table
  // that nothing reads.
  static_assert(std::is_trivially_copyable_v<UnitConnection> && std::is_standard_layout_v<UnitConnection>);
  constexpr std::size_t kBeforeName = offsetof(UnitConnection, name);
  static_assert(sizeof(UnitConnection) - (kBeforeName + sizeof c.name) < alignof(UnitConnection),
                "the name ends the connection");
  std::memcpy(static_cast<void*>(&gUnits[slot]), &c, kBeforeName + ::strnlen(c.name, kMaxFileName) + 1);
  gUnitUsed[slot] = 1;
  return gUnits[slot];
}

UnitConnection* findUnit(int unit) {
  for (int i = 0; i < kMaxUnits; ++i)
    if (gUnitUsed[i] && gUnits[i].unit == unit) return &gUnits[i];
  return nullptr;
}

UnitConnection* connectionInSlot(int slot) { return gUnitUsed[slot] ? &gUnits[slot] : nullptr; }

void releaseSlot(int slot) { gUnitUsed[slot] = 0; }

void forgetConnections() {
  for (int i = 0; i < kMaxUnits; ++i) {
    gUnitUsed[i] = 0;
    discardHeldOutput(gUnits[i].held);
    gUnits[i].held = nullptr;
  }
}

}  // namespace varnel
