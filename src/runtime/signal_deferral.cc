#include "runtime/signal_deferral.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <initializer_list>

#include "runtime/signal_handlers.h"

namespace varnel {

void deferSignalsToExit() {
  sigset_t waiting;
  sigfillset(&waiting);
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) sigdelset(&waiting, s);
  // A fault another thread has taken is on its way here and must end the
  // run: blocked, an abort() of that thread would be lost with the exit.
  awaitOtherThreadsSignal();
  // The flag first: a signal that comes between the two is dropped by the
  // handler, as it would be left pending at the exit.
  dropAsynchronousSignals();
  ::pthread_sigmask(SIG_BLOCK, &waiting, nullptr);
}

}  // namespace varnel
