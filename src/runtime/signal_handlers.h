// The run's reaction to fatal signals: a diagnostic with traceback on
// standard error, every unit closed (runtime/open_units.h), then a fixed
// status or an abort.
#pragma once

namespace varnel {

// Ignores SIGXFSZ, so that a write beyond the file size limit fails with
// EFBIG instead of ending the run inside a record. Then installs one handler
// for SIGFPE, SIGILL, SIGSEGV, SIGABRT, SIGTERM, SIGQUIT and SIGINT (reported
// with a diagnostic) and for every other signal whose default action ends
// the process (SIGHUP, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGSTKFLT,
// SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS, SIGTRAP, SIGBUS and the
// real-time signals), which reports nothing: it writes out the held records
// and then ends the process by the signal's default action. All run on an
// alternate stack so that a stack overflow is reported too (the run's
// thread gets it here; the held output's second thread sets up its own).
// SIGINT, SIGQUIT
// and the unreported signals stay ignored when they were ignored at start.
// Installs no handler when the environment sets VARNEL_NO_SIGNAL_HANDLERS to
// 1 (for debuggers). Call prepareTraceback() first.
void installSignalHandlers();

// Only the thread that installs the handlers (the run's) writes held
// records from a handler. Another thread that takes a signal (a fault of
// its own code, or abort()) claims the handlers, prepares the report with
// its own traceback, sends the signal on to the run's thread and parks for
// good; the run's handler then writes the held records and ends the run
// with that signal's status. While a handler is at work a signal taken by
// another thread only parks it, and a fault of the handler's own code ends
// the run at once (registerEndAtOnce).

// True on the thread whose handler is at work, while it is: code it calls
// must then not wait for another thread. False on every other thread, even
// while a handler is at work there. Async-signal-safe.
bool signalHandlerAtWork();

// Returns at once unless a thread other than the caller has claimed the
// handlers (it took a fault and sends it on to the run's thread). Then the
// run must not go on towards its end, whose files would not hold what that
// thread made: this waits, with the signals the handlers take unblocked,
// for that signal, whose handler ends the run.
void awaitOtherThreadsSignal();

// From now on the handlers drop every signal sent from outside, a fault
// signal too, as a pending one would be dropped at the exit: the run is
// committed to its end (runtime/signal_deferral.h).
void dropAsynchronousSignals();

// True once a thread other than the run's has taken a signal: it will not
// move on, so nothing of it is worth waiting for. Async-signal-safe.
bool otherThreadParked();

// `cut` (nullptr: nothing) is what a handler that ends the run at once
// does first, without writing anything: the held output registers it while
// a second thread may be writing blocks of the line file, so that the file
// still ends on whole records. Async-signal-safe.
void registerEndAtOnce(void (*cut)());

}  // namespace varnel
