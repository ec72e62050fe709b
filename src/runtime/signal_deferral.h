// The end of a run that has begun to rewrite its control record: no signal
// may stop it between a write and the restore of what the write replaced,
// so from then on signals wait, and the process ends with the run's own
// status, which is what its files say.
#pragma once

namespace varnel {

// Blocks, on the calling thread and for the rest of the process, every
// signal that can wait. One that comes later stays pending and ends with
// the process. The faults of the run's own code (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGTRAP, SIGSYS) stay deliverable: blocked, the kernel would end
// the process by them at once, without a diagnostic and without closing the
// units.
void deferSignalsToExit();

}  // namespace varnel
