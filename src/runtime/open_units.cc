/*
 * Forwards closing and file checks from the failure path to functions that the units' layer
 * registers, held in two atomic pointers that are null until registerOpenUnits runs.
 */
#include "runtime/open_units.h"

#include <atomic>

namespace varnel {
namespace {

// Atomic so that a signal handler sees either nothing or the whole service.
std::atomic<CloseFailure (*)()> gCloseAll{nullptr};
std::atomic<bool (*)(std::uint64_t, std::uint64_t)> gHoldsRecordFile{nullptr};
// A handler may load these only if no lock is involved.
static_assert(std::atomic<CloseFailure (*)()>::is_always_lock_free);
static_assert(std::atomic<bool (*)(std::uint64_t, std::uint64_t)>::is_always_lock_free);

}  // namespace

void registerOpenUnits(const OpenUnits& units) {
  gCloseAll.store(units.closeAll);
  gHoldsRecordFile.store(units.holdsRecordFile);
}

CloseFailure closeOpenUnits() {
  // Loaded once, so the test and the call use the same pointer.
  CloseFailure (*closeAll)() = gCloseAll.load();
  return closeAll != nullptr ? closeAll() : CloseFailure{};
}

bool isOpenUnitFile(std::uint64_t device, std::uint64_t inode) {
  bool (*holds)(std::uint64_t, std::uint64_t) = gHoldsRecordFile.load();
  return holds != nullptr && holds(device, inode);
}

}  // namespace varnel
