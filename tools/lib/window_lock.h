// The lock that keeps two runners of one plan off the same window: an
// exclusive open-file-description lock on the window's `window.lock`,
// taken without waiting. The run a runner starts in the window inherits the
// descriptor, so the lock lasts while that run does even when the runner
// itself is gone.
#pragma once

#include <fcntl.h>

#include <string>

namespace varnel::toolkit {

enum class WindowLockOutcome {
  Taken,    // `fd` holds the lock
  Held,     // another runner (or the run it left) holds it
  Refused,  // the file cannot be opened, or its file system refuses the lock
};

struct WindowLock {
  WindowLockOutcome outcome = WindowLockOutcome::Refused;
  int fd = -1;         // Taken: close-on-exec; closing it drops the lock
  std::string reason;  // Held and Refused: one line for the summary
};

// `path` is the window's lock file.
WindowLock takeWindowLock(const std::string& path);
void releaseWindowLock(WindowLock& lock);

// The bytes every holder of a window lock locks, for a probe that asks
// without taking it (F_OFD_GETLK).
struct flock windowLockRange(short type);

}  // namespace varnel::toolkit
