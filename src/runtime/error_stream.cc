#include "runtime/error_stream.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "runtime/file_io.h"
#include "runtime/file_names.h"
#include "runtime/open_units.h"

namespace varnel {
namespace {

char gErrorFileName[kMaxFileName + 1];
bool gPrepared = false;
volatile sig_atomic_t gRedirected = 0;

bool isUnitFile(const struct stat& st) {
  return isOpenUnitFile(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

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
  // Whenever the file cannot take the diagnostics, they stay on the stream
  // that is open. A unit's file is refused by its name before any open.
  struct stat st {};
  if (::stat(gErrorFileName, &st) == 0 && isUnitFile(st)) return;
  // Non-blocking, so that a FIFO without a reader is refused (ENXIO) instead
  // of holding the report.
  int fd = ::open(gErrorFileName, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                  0666);
  if (fd < 0) return;
  // The name may have come to reach a unit's file since: closing this
  // descriptor again is harmless, the run's locks belong to its own opens.
  if (::fstat(fd, &st) != 0 || isUnitFile(st)) {
    ::close(fd);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

void writeDiagnosticText(std::string_view text) {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0 || isUnitFile(st)) return;
  (void)writeFully(STDERR_FILENO, text);
}

}  // namespace varnel
