#include "runtime/signal_handlers.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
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
#include "runtime/text_buffer.h"

namespace varnel {
namespace {

// Set once the run is committed to its end (dropAsynchronousSignals).
volatile std::sig_atomic_t gDropAsynchronous = 0;

// The signals the run reports with a diagnostic.
constexpr int kReportedSignals[] = {SIGFPE, SIGILL, SIGSEGV, SIGABRT, SIGTERM, SIGQUIT, SIGINT};

// Every other signal whose default action ends the process (the real-time
// signals as well). They keep that action and report nothing; the handler
// only writes out the held records and cuts a torn tail back first, so that
// such an end leaves the files as a reported one does.
constexpr int kSilentSignals[] = {SIGHUP,  SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGSTKFLT, SIGXCPU,
                                  SIGVTALRM, SIGPROF, SIGIO, SIGPWR,  SIGSYS,  SIGTRAP,   SIGBUS};

// Large enough for the handler, the unwinder and the traceback.
constexpr std::size_t kAlternateStackSize = 64 * 1024;
alignas(16) char gAlternateStack[kAlternateStackSize];

char gSignalText[kDiagnosticLimit];
std::atomic<std::size_t> gSignalTextSize{0};

// The thread id of the run's thread, which alone writes held records from a
// handler, and the process id, both taken at installation.
int gRunThread = 0;
int gProcess = 0;

// 0, or the thread id of the thread whose handler is at work. Claimed by
// compare-and-exchange: two threads may take signals at the same moment.
std::atomic<int> gBusy{0};
// A signal taken by another thread, sent on to the run's thread: its number
// once the other thread has done all it does (0 before), and whether
// gSignalText then holds its diagnostic, built where it was taken.
std::atomic<int> gForwarded{0};
std::atomic<int> gForwardedText{0};
// The signal another thread took first, for a fault while it prepares it.
std::atomic<int> gOtherThreadSignal{0};
// Another thread has taken a signal and will never move on.
std::atomic<int> gParked{0};
std::atomic<void (*)()> gEndAtOnce{nullptr};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);
static_assert(std::atomic<void (*)()>::is_always_lock_free);

// Marks the signal sent on to the run's thread, so that its handler does
// not take it for a fault of its own when it arrives late.
constexpr int kForwardMark = 0x76726e6c;

int currentThread() { return static_cast<int>(::syscall(SYS_gettid)); }

Message messageNumberFor(int signalNumber) {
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

// Every number above is in the table; SIGFPE, a fault that cannot be
// resumed, is severe like SIGILL. Nothing for an unreported signal.
const DiagnosticMessage* messageFor(int signalNumber) {
  return isReported(signalNumber) ? findMessage(messageNumberFor(signalNumber)) : nullptr;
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

bool isForwarded(const siginfo_t* info) {
  return info != nullptr && info->si_code == SI_QUEUE && info->si_pid == gProcess &&
         info->si_value.sival_int == kForwardMark;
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

// A signal that cannot be handled as a whole any more: a SIGSEGV while a
// handler is at work, or a fault of the handler's own code, which cannot be
// returned to. Nothing is written; the held line file is only kept ending on
// whole records.
[[noreturn]] void endAtOnce(int signalNumber) {
  if (void (*cut)() = gEndAtOnce.load()) cut();
  if (gForwardedText.load(std::memory_order_acquire) != 0 && gBusy.load() != currentThread()) {
    // Another thread's report is built but the run's handler never got to
    // it (this thread faulted while that thread was sending it on): it goes
    // out, and the run ends as that report says.
    eraseProgressLine();
    shieldDiagnosticsFromBrokenPipe();
    redirectErrorStreamOnce();
    writeDiagnosticText(std::string_view{gSignalText, gSignalTextSize.load(std::memory_order_acquire)});
    signalNumber = gOtherThreadSignal.load();
  }
  const DiagnosticMessage* message = messageFor(signalNumber);
  if (message != nullptr && message->severity == Severity::Severe)
    ::_exit(exitStatusFor(messageNumberFor(signalNumber)));
  endByDefaultAction(signalNumber == SIGQUIT ? SIGABRT : signalNumber);
}

// For good: every signal blocked, so that those sent to the process reach
// the run's thread.
[[noreturn]] void park() {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
  for (;;) ::pause();
}

// Inlined into onSignal throughout, so that a traceback built here starts
// at the code the signal interrupted.
[[gnu::always_inline]] inline void buildSignalDiagnostic(int signalNumber, const DiagnosticMessage& message) {
  TextBuffer text{gSignalText, sizeof gSignalText};
  // Skips this handler; the traceback leaves out the signal trampoline.
  buildDiagnostic(text, message, 0, signalNumber == SIGSEGV ? "segmentation fault occurred" : "", 1);
  gSignalTextSize.store(text.size, std::memory_order_release);
}

// A thread other than the run's took a signal: a fault of its own code
// (its mask lets nothing else through), or abort(). The records it made
// are written by the run's thread, which knows where every block stands, so
// this thread only prepares the report where the fault happened, sends the
// signal on and parks. If a handler is at work already it parks at once,
// and that handler ends the run as it would have.
[[noreturn, gnu::always_inline]] inline void takeOnOtherThread(int signalNumber, int self) {
  int owner = 0;
  if (gBusy.compare_exchange_strong(owner, self)) {
    gParked.store(1);
    gOtherThreadSignal.store(signalNumber);
    if (const DiagnosticMessage* message = messageFor(signalNumber)) {
      buildSignalDiagnostic(signalNumber, *message);
      gForwardedText.store(1, std::memory_order_release);
    }
  } else {
    gParked.store(1);
    // A fault while this thread prepared its report: the run's thread builds
    // one of its own. Any other thread's signal is dropped.
    if (owner != self || gForwarded.load() != 0) park();
    signalNumber = gOtherThreadSignal.load();
  }
  gForwarded.store(signalNumber, std::memory_order_release);
  siginfo_t info{};
  info.si_signo = signalNumber;
  info.si_code = SI_QUEUE;
  info.si_pid = gProcess;
  info.si_uid = ::getuid();
  info.si_value.sival_int = kForwardMark;
  ::syscall(SYS_rt_tgsigqueueinfo, gProcess, gRunThread, signalNumber, &info);
  park();
}

// Steps of the report once this thread's handler is at work.
[[noreturn, gnu::always_inline]] inline void report(int signalNumber, bool prepared) {
  const DiagnosticMessage* message = messageFor(signalNumber);
  eraseProgressLine();
  if (message != nullptr) {
    // A broken standard error must not turn this report into a SIGPIPE death
    // before the held records are written.
    shieldDiagnosticsFromBrokenPipe();
    redirectErrorStreamOnce();
    if (!prepared) buildSignalDiagnostic(signalNumber, *message);
    writeDiagnosticText(std::string_view{gSignalText, gSignalTextSize.load(std::memory_order_acquire)});
  }

  // Held records go out whole at the offset where they belong; a write of
  // them that this signal cut short is written again in full, since the
  // held count changes only once that write is done.
  (void)closeOpenUnits();

  if (message == nullptr) endByDefaultAction(signalNumber);
  if (message->severity == Severity::Severe) ::_exit(exitStatusFor(messageNumberFor(signalNumber)));
  if (signalNumber == SIGINT || signalNumber == SIGTERM) ::_exit(1);
  endByDefaultAction(SIGABRT);
}

// Up to a second, for another thread that has claimed the handlers to
// send its signal on. False if it has not.
bool awaitForwarding() {
  const timespec moment{0, 1000 * 1000};
  for (int i = 0; i < 1000; ++i) {
    if (gForwarded.load(std::memory_order_acquire) != 0) return true;
    ::nanosleep(&moment, nullptr);
  }
  return gForwarded.load(std::memory_order_acquire) != 0;
}

void onSignal(int signalNumber, siginfo_t* info, void*) {
  const int self = currentThread();
  if (self != gRunThread) takeOnOtherThread(signalNumber, self);
  const bool forwarded = isForwarded(info);
  for (;;) {
    int owner = gBusy.load();
    if (owner == self) {
      // This thread's handler is at work: a fault it took over arriving
      // late is dropped, like any other signal but a fault.
      if (forwarded) return;
      if (signalNumber == SIGSEGV || !isAsynchronous(signalNumber, info)) endAtOnce(signalNumber);
      return;
    }
    if (owner != 0) {
      // Another thread took a signal. Until it has sent it on, only a
      // fault of this thread's own code cannot wait.
      const int sent = gForwarded.load(std::memory_order_acquire);
      if (sent == 0) {
        if (isAsynchronous(signalNumber, info)) return;
        // This thread cannot go on: the other thread's report, which takes
        // a moment to build, is waited for and then made as it would have
        // been. One that never comes (that thread hangs) leaves only the
        // end at once.
        if (!awaitForwarding()) endAtOnce(signalNumber);
        continue;
      }
      // Whichever signal comes first takes the other thread's over: the one
      // it sent may be held by the allocator behind another. A fault of this
      // thread's own code cannot be held: it would only come again.
      if (isAsynchronous(signalNumber, info) && deferSignalDuringAllocation(signalNumber)) return;
      if (!gBusy.compare_exchange_strong(owner, self)) continue;
      report(sent, gForwardedText.load(std::memory_order_acquire) != 0);
    }
    if (forwarded) return;  // not sent without a claim; never met
    // The run is committed to its end: every other signal waits for it,
    // blocked, and a fault signal sent from outside does not stop it either.
    if (isAsynchronous(signalNumber, info) && gDropAsynchronous != 0) return;
    if (isAsynchronous(signalNumber, info) && deferSignalDuringAllocation(signalNumber)) return;
    if (gBusy.compare_exchange_strong(owner, self)) report(signalNumber, false);
  }
}

// A run started with SIGINT, SIGQUIT or a silent signal ignored (nohup, a
// background job) keeps ignoring it.
bool keepsIgnored(int signalNumber, const struct sigaction& before) {
  if (isReported(signalNumber) && signalNumber != SIGINT && signalNumber != SIGQUIT) return false;
  return (before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_IGN;
}

}  // namespace

bool signalHandlerAtWork() { return gBusy.load() == currentThread(); }

void dropAsynchronousSignals() { gDropAsynchronous = 1; }

void awaitOtherThreadsSignal() {
  const int owner = gBusy.load();
  if (owner == 0 || owner == currentThread()) return;
  // Its signal comes to this thread and ends the run there; every other
  // one that is dropped meanwhile only wakes this wait.
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  for (int s : kReportedSignals) sigdelset(&mask, s);
  for (int s : kSilentSignals) sigdelset(&mask, s);
  for (;;) ::sigsuspend(&mask);
}

bool otherThreadParked() { return gParked.load() != 0; }

void registerEndAtOnce(void (*cut)()) { gEndAtOnce.store(cut); }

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
  gProcess = static_cast<int>(::getpid());
  gRunThread = currentThread();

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
