#include "io/file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "runtime/failure.h"
#include "runtime/file_io.h"

namespace varnel {
namespace {

// The directory entry at the end of the name's symbolic links: the new file
// must take the place of the file, not of a link to it.
struct Entry {
  std::string directory;
  std::string base;
};

bool resolvedEntry(const char* name, Entry& entry) {
  char* real = ::realpath(name, nullptr);
  if (real == nullptr) return false;
  const std::string path = real;
  std::free(real);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return false;
  entry.directory = slash == 0 ? "/" : path.substr(0, slash);
  entry.base = path.substr(slash + 1);
  return true;
}

// An access ACL grants more than the permission bits show; a new file
// would not carry it.
bool hasAccessAcl(int fd) { return ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0) >= 0; }

// Names tried for the new file, each after its process number.
constexpr int kNameAttempts = 8;

// Gives the new file the old one's owner, group and permission bits; false
// when the system will not. The owner first: a change of owner clears the
// set-user-ID and set-group-ID bits.
bool takeOwnerAndMode(int fd, const struct stat& old, struct stat& made) {
  if (::fstat(fd, &made) != 0 || made.st_dev != old.st_dev) return false;
  if (made.st_uid != old.st_uid || made.st_gid != old.st_gid) {
    const uid_t uid = made.st_uid != old.st_uid ? old.st_uid : static_cast<uid_t>(-1);
    const gid_t gid = made.st_gid != old.st_gid ? old.st_gid : static_cast<gid_t>(-1);
    if (::fchown(fd, uid, gid) != 0) return false;
  }
  return ::fchmod(fd, old.st_mode & 07777) == 0;
}

// fsync, not fdatasync: the owner and mode of the new file are part of what
// the rename makes visible, and fdatasync may leave them unstored.
int syncFully(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

}  // namespace

bool replaceUnitFile(UnitConnection& c, const unsigned char* bytes, std::size_t n) {
  if (!c.identified || !c.storesData) return false;
  struct stat old {};
  if (::fstat(c.descriptor, &old) != 0) return false;
  if (!S_ISREG(old.st_mode)) return false;
  // Removed, or replaced by another file, since the run opened it: neither a
  // new file (it would undo the other's) nor a write in place (no name
  // reaches it) keeps the count.
  if (old.st_nlink == 0) reportFailure(kWriteError, c.unit, c.fileName(), ENOENT);
  // Moved to another name, or another file put under its name: the same.
  struct stat reached {};
  if (::stat(c.name, &reached) != 0 || reached.st_dev != old.st_dev || reached.st_ino != old.st_ino)
    reportFailure(kWriteError, c.unit, c.fileName(), ENOENT);
  if (old.st_nlink > 1 || hasAccessAcl(c.descriptor)) return false;

  Entry entry;
  if (!resolvedEntry(c.name, entry)) return false;
  const int dir = ::open(entry.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  struct stat named {};
  if (::fstatat(dir, entry.base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != old.st_dev ||
      named.st_ino != old.st_ino) {
    (void)::close(dir);
    return false;
  }

  // Whose it is, in its name: a SIGKILL or a crash before the rename leaves
  // it. Such a leftover of an earlier process of the same number is passed
  // by with a count after the number, so that it does not keep every later
  // run from a new file.
  const std::string stem = "." + entry.base + ".varnel-new." + std::to_string(::getpid());
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    temporary = stem;
    if (attempt > 0) {
      temporary += '.';
      temporary += std::to_string(attempt);
    }
    fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    (void)::close(dir);
    return false;
  }
  const auto discard = [&] {
    (void)::close(fd);
    (void)::unlinkat(dir, temporary.c_str(), 0);
    (void)::close(dir);
  };
  struct stat made {};
  // A default ACL of the directory would give the new file an access ACL
  // the old one did not have.
  if (!takeOwnerAndMode(fd, old, made) || hasAccessAcl(fd)) {
    discard();
    return false;
  }
  const TransferResult written = writeFully(fd, true, 0, bytes, n);
  int err = written.error != 0 ? written.error : syncFully(fd);
  if (err != 0) {
    discard();
    // A full file system or quota may still let the old file's blocks be
    // written over; a run that fitted its last line should not fail here.
    if (err == ENOSPC || err == EDQUOT) return false;
    reportFailure(kWriteError, c.unit, c.fileName(), err);
  }
  // A rename that fails has changed nothing (a mount point, a sticky
  // directory that lets the run write the file but not replace it, ...).
  if (::renameat(dir, temporary.c_str(), dir, entry.base.c_str()) != 0) {
    discard();
    return false;
  }

  // The unit is now the new file: a diagnostic stream that names it must
  // still be refused. The old file's descriptor goes with its lock: no name
  // reaches that file any more, and the new one takes no more writes of
  // this run, so a second run may lock it and read the new record at once.
  const int oldDescriptor = c.descriptor;
  c.descriptor = fd;
  c.device = static_cast<std::uint64_t>(made.st_dev);
  c.inode = static_cast<std::uint64_t>(made.st_ino);
  c.lock = LockKind::None;
  c.offset = static_cast<std::int64_t>(n);
  c.truncateOnNextWrite = false;
  // Nothing was written through it, so its close has nothing to report.
  (void)::close(oldDescriptor);

  err = syncFully(dir);
  // Nor has a directory's, once its sync has answered.
  (void)::close(dir);
  if (err != 0) reportFailure(kWriteError, c.unit, c.fileName(), err);
  return true;
}

}  // namespace varnel
