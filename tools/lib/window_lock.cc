#include "lib/window_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varnel::toolkit {

struct flock windowLockRange(short type) {
  // The whole file: the file holds no bytes, and a lock of its whole length
  // conflicts with any other lock on it, whatever bytes that one names.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  fl.l_pid = 0;
  return fl;
}

WindowLock takeWindowLock(const std::string& path) {
  WindowLock lock;
  // O_RDWR: a write lock needs a descriptor open for writing; no O_CREAT,
  // since a window without its lock file is not one the plan made.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    lock.reason = path + ": cannot open: " + std::strerror(errno);
    return lock;
  }
  struct flock fl = windowLockRange(F_WRLCK);
  int rc = 0;
  do rc = ::fcntl(fd, F_OFD_SETLK, &fl);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    lock.outcome = WindowLockOutcome::Taken;
    lock.fd = fd;
    return lock;
  }
  const int err = errno;
  ::close(fd);
  if (err == EAGAIN || err == EACCES) {
    lock.outcome = WindowLockOutcome::Held;
    lock.reason = path + ": another runner holds it";
    return lock;
  }
  // A file system that cannot lock (ENOLCK, EINVAL, EOPNOTSUPP) gives no
  // guard against a second runner: the window is not run unguarded.
  lock.reason = path + ": the file system refuses the lock: " + std::strerror(err);
  return lock;
}

void releaseWindowLock(WindowLock& lock) {
  if (lock.fd >= 0) ::close(lock.fd);
  lock.fd = -1;
  lock.outcome = WindowLockOutcome::Refused;
}

}  // namespace varnel::toolkit
