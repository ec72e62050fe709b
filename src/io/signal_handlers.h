// The run's reaction to fatal signals: a diagnostic with traceback on
// standard error, every unit closed, then a fixed status or an abort.
#pragma once

namespace varnel {

// Installs one handler for SIGFPE, SIGILL, SIGSEGV, SIGABRT, SIGTERM, SIGQUIT
// and SIGINT, on an alternate stack so that a stack overflow is reported too.
// SIGINT and SIGQUIT stay ignored when they were ignored at start. Installs
// nothing when the environment sets VARNEL_NO_SIGNAL_HANDLERS to 1 (for
// debuggers). Call prepareTraceback() first.
void installSignalHandlers();

// Called by the handler after the diagnostic and before the units are
// closed, to write out records still held in memory. It runs inside the
// handler: async-signal-safe code only. nullptr removes it.
using SignalFlushHook = void (*)();
void setSignalFlushHook(SignalFlushHook hook);

}  // namespace varnel
