#include "runtime/signal_handlers.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "runtime/allocation_guard.h"
#include "runtime/error_stream.h"
#include "runtime/failure.h"
#include "runtime/file_io.h"
#include "runtime/messages.h"
#include "runtime/open_units.h"
#include "runtime/progress_line.h"
#include "runtime/signal_deferral.h"
#include "runtime/text_buffer.h"

namespace varnel {
namespace {

// The signals the run reports with a diagnostic.
constexpr int kReportedSignals[] = {SIGFPE, SIGILL, SIGSEGV, SIGABRT, SIGTERM, SIGQUIT, SIGINT};

// Every other signal whose default action ends the process (the real-time
// signals as well). They keep that action and report nothing; the handler
// only writes out the held records and cuts a torn tail back first, so that
// such an end leaves the files as a reported one does.
constexpr int kSilentSignals[] = {SIGHUP,  SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGSTKFLT, SIGXCPU,
                                  SIGVTALRM, SIGPROF, SIGIO, SIGPWR,  SIGSYS,  SIGTRAP,   SIGBUS};

constexpr int kInterrupted = 69;
constexpr int kAbortTrap = 76;
constexpr int kKilled = 78;
constexpr int kQuit = 79;
constexpr int kIllegalInstruction = 168;
constexpr int kSegmentationFault = 174;
constexpr int kFloatingPointException = 75;

// Large enough for the handler, the unwinder and the traceback.
constexpr std::size_t kAlternateStackSize = 64 * 1024;
alignas(16) char gAlternateStack[kAlternateStackSize];

char gSignalText[kDiagnosticLimit];
volatile std::sig_atomic_t gBusy = 0;

int messageNumberFor(int signalNumber) {
  switch (signalNumber) {
    case SIGINT: return kInterrupted;
    case SIGTERM: return kKilled;
    case SIGQUIT: return kQuit;
    case SIGABRT: return kAbortTrap;
    case SIGILL: return kIllegalInstruction;
    case SIGFPE: return kFloatingPointException;
    default: return kSegmentationFault;
  }
}

bool isReported(int signalNumber) {
  for (int s : kReportedSignals)
    if (s == signalNumber) return true;
  return false;
}

// Signals that may be held until the allocator is left. A fault signal
// raised by the run itself (a bad access, an abort()) cannot wait: only one
// sent from outside by kill or sigqueue is held. Every other signal comes
// from outside the run's own instructions.
bool isAsynchronous(int signalNumber, const siginfo_t* info) {
  switch (signalNumber) {
    case SIGSEGV:
    case SIGILL:
    case SIGFPE:
    case SIGBUS:
    case SIGTRAP:
    case SIGSYS:
    case SIGABRT: return info != nullptr && (info->si_code == SI_USER || info->si_code == SI_QUEUE);
    default: return true;
  }
}

// Ends the process by the default action of `signalNumber`, so that the
// parent sees it killed by that signal.
[[noreturn]] void endByDefaultAction(int signalNumber) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signalNumber, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signalNumber);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signalNumber);
  ::_exit(128 + signalNumber);  // not reached
}

void onSignal(int signalNumber, siginfo_t* info, void*) {
  if (gBusy) {
    if (signalNumber == SIGSEGV) ::_exit(kSegmentationFault);
    return;
  }
  // The run is committed to its end: every other signal waits for it, blocked,
  // and a fault signal sent from outside does not stop it either.
  if (isAsynchronous(signalNumber, info) && signalsDeferredToExit()) return;
  if (isAsynchronous(signalNumber, info) && deferSignalDuringAllocation(signalNumber)) return;
  gBusy = 1;

  const int number = messageNumberFor(signalNumber);
  // Every number above is in the table; SIGFPE, a fault that cannot be
  // resumed, is severe like SIGILL.
  const DiagnosticMessage* message = isReported(signalNumber) ? findMessage(number) : nullptr;

  eraseProgressLine();
  if (message != nullptr) {
    // A broken standard error must not turn this report into a SIGPIPE death
    // before the held records are written.
    shieldDiagnosticsFromBrokenPipe();
    redirectErrorStreamOnce();
    TextBuffer text{gSignalText, sizeof gSignalText};
    // Skips this handler; the traceback leaves out the signal trampoline.
    buildDiagnostic(text, *message, 0, signalNumber == SIGSEGV ? "segmentation fault occurred" : "", 1);
    writeDiagnosticText(text.view());
  }

  // Held records go out whole at the offset where they belong; a write of
  // them that this signal cut short is written again in full, since the
  // held count changes only once that write is done.
  (void)closeOpenUnits();

  if (message == nullptr) endByDefaultAction(signalNumber);
  if (message->severity == Severity::Severe) ::_exit(exitStatusFor(number));
  if (signalNumber == SIGINT || signalNumber == SIGTERM) ::_exit(1);
  endByDefaultAction(SIGABRT);
}

// A run started with SIGINT, SIGQUIT or a silent signal ignored (nohup, a
// background job) keeps ignoring it.
bool keepsIgnored(int signalNumber, const struct sigaction& before) {
  if (isReported(signalNumber) && signalNumber != SIGINT && signalNumber != SIGQUIT) return false;
  return (before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_IGN;
}

}  // namespace

bool signalHandlerAtWork() { return gBusy != 0; }

void installSignalHandlers() {
  // Beyond the file size limit a write must fail with EFBIG and take the
  // run's failure path, which cuts a torn record back and puts the control
  // record back; the default action would end the run in the middle of a
  // record. This is about the files, not about reporting, so it holds
  // without the handlers too.
  ::signal(SIGXFSZ, SIG_IGN);

  const char* off = std::getenv("VARNEL_NO_SIGNAL_HANDLERS");
  if (off != nullptr && std::strcmp(off, "1") == 0) return;

  prepareErrorStream();

  stack_t stack{};
  stack.ss_sp = gAlternateStack;
  stack.ss_size = sizeof gAlternateStack;
  ::sigaltstack(&stack, nullptr);  // without it only a stack overflow goes unreported

  struct sigaction action {};
  action.sa_sigaction = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_NODEFER | SA_ONSTACK;
  // One call a signal, which also returns the action before; an ignored
  // one gets it back at once. Every signal waits meanwhile, so none can meet
  // the handler in between: one that came finds SIG_IGN again, which drops it.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  auto install = [&](int signalNumber) {
    struct sigaction old {};
    if (::sigaction(signalNumber, &action, &old) == 0 && keepsIgnored(signalNumber, old))
      ::sigaction(signalNumber, &old, nullptr);
  };
  for (int signalNumber : kReportedSignals) install(signalNumber);
  for (int signalNumber : kSilentSignals) install(signalNumber);
  for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) install(signalNumber);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace varnel
