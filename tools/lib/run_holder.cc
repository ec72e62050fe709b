#include "lib/run_holder.h"

#include <fcntl.h>

#include "io/file_locks.h"

namespace varnel::toolkit {

std::optional<LockHolderInfo> runLockHolder(int fd) {
  struct flock fl = fileLockOn(FileLockRange::Exclusive, F_WRLCK);
  // The open-file-description query sees locks of both kinds; for one of
  // its own kind it names no process.
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return std::nullopt;
  return LockHolderInfo{fl.l_pid > 0 ? fl.l_pid : -1};
}

}  // namespace varnel::toolkit
