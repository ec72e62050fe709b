#include "runtime/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/failure.h"

namespace varnel {

void openClosedStandardStreams() {
  // Unit numbers of standard input, output and error.
  constexpr int kStreamUnit[] = {5, 6, 0};
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lower descriptors are open by now, so this takes `fd` itself.
    int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (opened < 0) {
      int err = errno;
      reportFailure(kOpenFailure, kStreamUnit[fd], "/dev/null", err);
    }
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace varnel
