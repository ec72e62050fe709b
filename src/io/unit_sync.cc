#include "io/unit_sync.h"

#include <unistd.h>

#include <cerrno>

#include "io/file_locks.h"
#include "runtime/failure.h"

namespace varnel {

void syncUnit(const UnitConnection& c) {
  // The kind comes from the status taken at the open. Without one, a
  // descriptor that can seek is taken for a stored file.
  if (c.identified ? !c.storesData : !c.seekable) return;
  int err = 0;
  while (::fdatasync(c.descriptor) != 0) {
    if (errno == EINTR) continue;
    err = errno;
    break;
  }
  // For a file of unknown kind, EINVAL is the system's word that it is a
  // special file, which keeps nothing to wait for. A file known to keep
  // bytes gets no such pass: EINVAL there comes from a file system that
  // cannot store them durably at all, EROFS from one shut down after an
  // error, and either way the bytes may be gone.
  if (err != 0 && !(err == EINVAL && !c.identified)) reportFailure(kWriteError, c.unit, c.fileName(), err);
  // Stored, but under no name: the file was removed or another put in its
  // place during the run (a source list generated over it, say), and what
  // the run wrote is out of every user's reach. A count of it would count
  // lines no file holds.
  if (c.identified && !nameReachesFile(c.name, c.device, c.inode))
    reportFailure(kWriteError, c.unit, c.fileName(), ENOENT);
}

}  // namespace varnel
