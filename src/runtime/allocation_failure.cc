#include "runtime/allocation_failure.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <new>

#include "runtime/error_stream.h"
#include "runtime/failure.h"
#include "runtime/file_io.h"
#include "runtime/messages.h"
#include "runtime/text_buffer.h"

namespace varnel {
namespace {

std::terminate_handler gPreviousTerminate = nullptr;
volatile std::sig_atomic_t gReporting = 0;

// Called where the memory ran out, so it must need none itself: the report
// uses fixed buffers only. Should it ever ask for memory all the same, the
// second failure ends the run here instead of coming back in a loop.
[[noreturn]] void failForMemory() {
  if (gReporting) {
    // The line alone: the traceback may be what asked for memory.
    char line[128];
    TextBuffer text{line, sizeof line};
    appendDiagnosticLine(text, *findMessage(kInsufficientMemory), {}, "");
    writeDiagnosticText(text.view());
    ::_exit(exitStatusFor(kInsufficientMemory));
  }
  gReporting = 1;
  reportFailure(kInsufficientMemory, 0, "", 0);
}

// A std::bad_alloc that bypassed the new-handler (thrown by library code
// from a failing malloc) and was not caught. Anything else is a fault of the
// run and takes the runtime's own way to an abort.
[[noreturn]] void onTerminate() {
  if (std::current_exception()) {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      failForMemory();
    } catch (...) {
    }
  }
  if (gPreviousTerminate != nullptr) gPreviousTerminate();
  std::abort();
}

}  // namespace

void installAllocationFailureHandlers() {
  std::set_new_handler(failForMemory);
  gPreviousTerminate = std::set_terminate(onTerminate);
}

}  // namespace varnel
