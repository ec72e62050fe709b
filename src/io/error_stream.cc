/*
 * Points standard error at the file named by FORT0, for appending, on the first redirect call;
 * without a usable name it stays as it was.
 */
#include "io/error_stream.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "io/units.h"

namespace varnel {
namespace {

char gErrorFileName[kMaxFileName + 1];
bool gPrepared = false;
volatile sig_atomic_t gRedirected = 0;

}  // namespace

// getenv is not async-signal-safe; once this has run, a redirect only reads the stored name.
void prepareErrorStream() {
  if (gPrepared) return;
  gPrepared = true;
  gErrorFileName[0] = '\0';
  const char* value = std::getenv("FORT0");
  if (value == nullptr) return;
  const std::string_view name = trimBlanks(value);
  // Cutting the name short would reach a different file.
  if (name.size() > kMaxFileName) return;
  std::memcpy(gErrorFileName, name.data(), name.size());
  gErrorFileName[name.size()] = '\0';
}

void redirectErrorStreamOnce() {
  if (gRedirected) return;
  // Set first, so that a signal handler interrupting the steps below does not repeat them.
  gRedirected = 1;
  prepareErrorStream();
  if (gErrorFileName[0] == '\0') return;
  int fd = ::open(gErrorFileName, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return;  // diagnostics stay on the stream that is open
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

}  // namespace varnel
