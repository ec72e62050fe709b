#include "runtime/signal_deferral.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <initializer_list>

namespace varnel {
namespace {

volatile std::sig_atomic_t gDeferred = 0;

}  // namespace

void deferSignalsToExit() {
  sigset_t waiting;
  sigfillset(&waiting);
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) sigdelset(&waiting, s);
  // The flag first: a fault signal sent between the two finds it set.
  gDeferred = 1;
  ::pthread_sigmask(SIG_BLOCK, &waiting, nullptr);
}

bool signalsDeferredToExit() { return gDeferred != 0; }

}  // namespace varnel
