// Whether a varnel run (or a varnel-tool command) holds a file: a run keeps
// an exclusive lock on bytes 1 to 4 of its line file and its control file
// from its start to its end, and a command that changes either takes the
// same lock.
#pragma once

#include <sys/types.h>

#include <optional>

namespace varnel::toolkit {

struct LockHolderInfo {
  pid_t pid = -1;  // -1 when the lock is one that names no process
};

// The holder of a lock on bytes 1 to 4 of the open file that a run's lock
// would conflict with, or nullopt when there is none (or the system cannot
// say). Takes no lock itself.
std::optional<LockHolderInfo> runLockHolder(int fd);

}  // namespace varnel::toolkit
