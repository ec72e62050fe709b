#include "runtime/error_stream.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "runtime/file_names.h"
#include "runtime/open_units.h"

namespace varnel {
namespace {

char gErrorFileName[kMaxFileName + 1];
bool gPrepared = false;
volatile sig_atomic_t gRedirected = 0;

}  // namespace

void prepareErrorStream() {
  if (gPrepared) return;
  gPrepared = true;
  gErrorFileName[0] = '\0';
  const char* value = std::getenv("FORT0");
  if (value == nullptr) return;
  const std::string_view name = trimBlanks(value);
  if (name.size() > kMaxFileName) return;
  std::memcpy(gErrorFileName, name.data(), name.size());
  gErrorFileName[name.size()] = '\0';
}

void redirectErrorStreamOnce() {
  if (gRedirected) return;
  gRedirected = 1;
  prepareErrorStream();
  if (gErrorFileName[0] == '\0') return;
  // Non-blocking, so that a FIFO without a reader is refused (ENXIO) instead
  // of holding the report. Whenever the file cannot take the diagnostics,
  // they stay on the stream that is open.
  int fd = ::open(gErrorFileName, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                  0666);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    // Text appended to a unit's file would break its records.
    if (isOpenUnitFile(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino))) {
      ::close(fd);
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
  }
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

}  // namespace varnel
