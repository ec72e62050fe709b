#include "io/unit_sync.h"

#include <unistd.h>

#include <cerrno>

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
  if (err == 0) return;
  // For a file of unknown kind, EINVAL is the system's word that it is a
  // special file, which keeps nothing to wait for. A file known to keep
  // bytes gets no such pass: EINVAL there comes from a file system that
  // cannot store them durably at all, EROFS from one shut down after an
  // error, and either way the bytes may be gone.
  if (!c.identified && err == EINVAL) return;
  reportFailure(38, c.unit, c.fileName(), err);
}

}  // namespace varnel
