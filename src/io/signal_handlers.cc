#include "io/signal_handlers.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "io/allocation_guard.h"
#include "io/error_stream.h"
#include "io/failure.h"
#include "io/messages.h"
#include "io/progress_line.h"
#include "io/text_buffer.h"
#include "io/units.h"

namespace varnel {
namespace {

constexpr int kHandledSignals[] = {SIGFPE, SIGILL, SIGSEGV, SIGABRT, SIGTERM, SIGQUIT, SIGINT};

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
std::atomic<SignalFlushHook> gFlushHook{nullptr};
static_assert(std::atomic<SignalFlushHook>::is_always_lock_free);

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

// Signals sent from outside, which may be held until the allocator is left.
// An abort() from within the run is a fault of the run itself.
bool isAsynchronous(int signalNumber, const siginfo_t* info) {
  switch (signalNumber) {
    case SIGINT:
    case SIGTERM:
    case SIGQUIT: return true;
    case SIGABRT: return info != nullptr && (info->si_code == SI_USER || info->si_code == SI_QUEUE);
    default: return false;
  }
}

[[noreturn]] void abortByDefault() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGABRT, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGABRT);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGABRT);
  ::_exit(128 + SIGABRT);  // not reached
}

void onSignal(int signalNumber, siginfo_t* info, void*) {
  if (gBusy) {
    if (signalNumber == SIGSEGV) ::_exit(kSegmentationFault);
    return;
  }
  if (isAsynchronous(signalNumber, info) && deferSignalDuringAllocation(signalNumber)) return;
  gBusy = 1;

  const int number = messageNumberFor(signalNumber);
  // Every number above is in the table; SIGFPE, a fault that cannot be
  // resumed, is severe like SIGILL.
  const DiagnosticMessage* message = findMessage(number);

  eraseProgressLine();
  redirectErrorStreamOnce();
  TextBuffer text{gSignalText, sizeof gSignalText};
  // Skips this handler; the traceback leaves out the signal trampoline.
  buildDiagnostic(text, *message, 0, signalNumber == SIGSEGV ? "segmentation fault occurred" : "", 1);
  writeAll(STDERR_FILENO, text.view());

  if (SignalFlushHook hook = gFlushHook.load()) hook();
  closeAllUnitsQuietly();

  if (message->severity == Severity::Severe) ::_exit(exitStatusFor(number));
  if (signalNumber == SIGINT || signalNumber == SIGTERM) ::_exit(1);
  abortByDefault();
}

bool ignoredAtStart(int signalNumber) {
  if (signalNumber != SIGINT && signalNumber != SIGQUIT) return false;
  struct sigaction current {};
  if (::sigaction(signalNumber, nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

void installSignalHandlers() {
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
  for (int signalNumber : kHandledSignals) {
    if (ignoredAtStart(signalNumber)) continue;
    ::sigaction(signalNumber, &action, nullptr);
  }
}

void setSignalFlushHook(SignalFlushHook hook) { gFlushHook.store(hook); }

}  // namespace varnel
