// Keeps the signal handlers out of the allocator. The global operator new and
// delete mark their calls into malloc/free; an asynchronous signal that
// arrives meanwhile is held and raised again once the call has finished.
#pragma once

namespace varnel {

// Bracket one call into the allocator; sections nest. Leaving the outermost
// section raises a signal that was held during it.
void enterAllocation() noexcept;
void leaveAllocation() noexcept;

// For the signal handler: inside an allocation, holds `signalNumber` (the
// first one held wins) and returns true; otherwise returns false.
// Async-signal-safe.
bool deferSignalDuringAllocation(int signalNumber) noexcept;

}  // namespace varnel
