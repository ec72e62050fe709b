#include "lib/file_access.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "io/file_locks.h"
#include "lib/command_errors.h"
#include "runtime/file_io.h"

namespace varnel::toolkit {
namespace {

std::string systemText(int err) { return std::strerror(err); }

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// ---- descriptors --------------------------------------------------------------

// A file opened while a standard stream is closed would take its descriptor,
// and what is meant for that stream would land in the file: every file the
// commands open is moved above the three.
int aboveStandardStreams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

// An over-long write then fails with EFBIG and takes the command's error
// path, which restores or removes what it wrote, instead of ending the
// program in the middle of it.
void ignoreFileSizeSignal() { ::signal(SIGXFSZ, SIG_IGN); }

// ---- temporary files that a signal ending the program removes ----------------

// The handler may only touch what is written before it can run: names go in
// while the signals are blocked, so a slot in use always holds a whole name.
constexpr int kTemporarySlots = 4;
char gTemporaryName[kTemporarySlots][PATH_MAX];
volatile std::sig_atomic_t gTemporaryInUse[kTemporarySlots];
// Every signal whose default action ends the program (SIGXFSZ is ignored
// instead, SIGKILL cannot be caught), and the real-time signals after them.
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                  SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                                  SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,  SIGPWR,  SIGSYS};
struct sigaction gActionBefore[_NSIG];
bool gHandlersInstalled = false;

template <typename Each>
void forEachEndingSignal(Each each) {
  for (int s : kEndingSignals) each(s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) each(s);
}

sigset_t endingSignalSet() {
  sigset_t set;
  ::sigemptyset(&set);
  forEachEndingSignal([&](int s) { ::sigaddset(&set, s); });
  return set;
}

// Removes the temporary files, then lets the signal do what it would have
// done without the handler: it stays blocked until the handler returns and
// is then delivered with the action it had before, so the program ends by it.
extern "C" void removeTemporariesAndStop(int signal) {
  for (int i = 0; i < kTemporarySlots; ++i)
    if (gTemporaryInUse[i]) ::unlink(gTemporaryName[i]);
  ::sigaction(signal, &gActionBefore[signal], nullptr);
  ::raise(signal);
}

// The signals wait while the list of temporary files changes.
struct EndingSignalsHeld {
  sigset_t before;
  EndingSignalsHeld() {
    const sigset_t set = endingSignalSet();
    ::sigprocmask(SIG_BLOCK, &set, &before);
  }
  ~EndingSignalsHeld() { ::sigprocmask(SIG_SETMASK, &before, nullptr); }
};

void installRemovingHandlers() {
  if (gHandlersInstalled) return;
  gHandlersInstalled = true;
  ignoreFileSizeSignal();
  const sigset_t all = endingSignalSet();
  forEachEndingSignal([&](int s) {
    struct sigaction old {};
    if (::sigaction(s, nullptr, &old) != 0) return;  // a signal the C library keeps for itself
    gActionBefore[s] = old;
    // An ignored signal (nohup, a background shell) stays ignored.
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = removeTemporariesAndStop;
    action.sa_mask = all;
    action.sa_flags = SA_RESTART;
    ::sigaction(s, &action, nullptr);
  });
}

void forgetTemporary(int slot) {
  if (slot >= 0) gTemporaryInUse[slot] = 0;
}

// mkostemp's work through open() itself, so that every file call of the
// tool is one the program makes (and a fault test can reach).
int createUnique(char* pattern) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  char* const x = pattern + std::strlen(pattern) - 6;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != sizeof bits) {
      struct timespec now {};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      bits = static_cast<std::uint64_t>(now.tv_nsec) * 0x9e3779b97f4a7c15u ^ static_cast<std::uint64_t>(::getpid()) ^
             static_cast<std::uint64_t>(attempt) << 40;
    }
    for (int i = 0; i < 6; ++i, bits /= 62) x[i] = kDigits[bits % 62];
    const int fd = ::open(pattern, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// The errors of a directory or file system that will not take one more
// file (or its bytes) where the old one's place is still there to edit.
bool refusesNewFile(int err) {
  return err == EACCES || err == EPERM || err == EROFS || err == EDQUOT || err == ENOSPC || err == EFBIG;
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// A rename or removal reaches the disk with its directory. Returns 0 or the
// error; a file system that cannot sync directories (EINVAL) has nothing to do.
int syncDirectory(const std::string& dir) {
  const int dfd = aboveStandardStreams(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd < 0) return errno;
  const int err = ::fsync(dfd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(dfd);
  return err;
}

}  // namespace

// ---- reading -----------------------------------------------------------------

std::size_t readFileAt(int fd, const std::string& path, std::int64_t offset, void* out, std::size_t n) {
  const TransferResult r = readFully(fd, true, offset, out, n);
  if (r.error != 0)
    throw DataError(path, offset + static_cast<std::int64_t>(r.bytes), "read failed: " + systemText(r.error));
  return r.bytes;
}

ReadOnlyFile::ReadOnlyFile(const std::string& name) : path(name) {
  fd = aboveStandardStreams(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd < 0) throw DataError(path, -1, "cannot open: " + systemText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw DataError(path, -1, "cannot get the file status: " + systemText(err));
  }
  regular = S_ISREG(st.st_mode);
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw DataError(path, -1, "is a directory");
  }
  // A FIFO or device has no size to read records by; the records of these
  // files are addressed by offset.
  if (!regular) {
    ::close(fd);
    throw DataError(path, -1, "not a regular file");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  size = static_cast<std::int64_t>(st.st_size);
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd >= 0) ::close(fd);
}

std::size_t ReadOnlyFile::readAt(std::int64_t offset, void* out, std::size_t n) const {
  return readFileAt(fd, path, offset, out, n);
}

BlockReader::BlockReader(int descriptor, std::string name, std::int64_t bytes, std::size_t blockBytes)
    // No larger than the file: a pass over a small or empty file (the judge
    // of every window of a plan) should not clear megabytes it never reads.
    : fd(descriptor),
      path(std::move(name)),
      size(bytes),
      block(static_cast<std::size_t>(std::clamp<std::int64_t>(bytes, 0, static_cast<std::int64_t>(blockBytes))),
            '\0') {}

std::string_view BlockReader::at(std::int64_t offset, std::size_t n) {
  const std::int64_t end = offset + static_cast<std::int64_t>(n);
  if (offset < blockStart || end > blockStart + static_cast<std::int64_t>(blockLength)) {
    if (n > block.size()) block.resize(n);
    blockStart = offset;
    blockLength = readFileAt(fd, path, offset, block.data(), block.size());
  }
  const auto from = static_cast<std::size_t>(offset - blockStart);
  if (from >= blockLength) return {};
  return std::string_view(block).substr(from, std::min(n, blockLength - from));
}

// ---- editing in place under the run's lock -------------------------------------

namespace {

std::string lockedText(int fd, struct flock fl) {
  // Only a process-owned lock has a process to name; a lock of an open
  // file description shows none.
  const bool named = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK && fl.l_pid > 0;
  return "locked by " + (named ? "process " + std::to_string(fl.l_pid) : std::string("another process")) +
         " (a varnel run or another varnel-tool command holds the file until it ends)";
}

}  // namespace

LockedFile::LockedFile(const std::string& name) : path(name) {
  ignoreFileSizeSignal();
  for (int attempt = 1;; ++attempt) {
    // Non-blocking, so that a FIFO is refused instead of waiting for a writer.
    fd = aboveStandardStreams(::open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd < 0) {
      if (errno == ENOENT) return;
      throw DataError(path, -1, "cannot open for writing: " + systemText(errno) + "; nothing changed");
    }
    auto fail = [&](const std::string& what) {
      ::close(fd);
      fd = -1;
      throw DataError(path, -1, what + "; nothing changed");
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("cannot get the file status: " + systemText(errno));
    if (!S_ISREG(st.st_mode)) fail("not a regular file");

    // The very range a run locks, so that the two exclude each other. A lock
    // of the open file description, not of the process: no other descriptor
    // of the file that this process opens and closes can drop it, and it
    // still conflicts with the process-owned locks of older programs.
    struct flock fl = fileLockOn(FileLockRange::Exclusive, F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      const int err = errno;
      if (err != EACCES && err != EAGAIN) fail("cannot lock: " + systemText(err));
      fail(lockedText(fd, fl));
    }
    // Only now, under the lock, is the size the one a run leaves behind.
    if (::fstat(fd, &st) != 0) fail("cannot get the file status: " + systemText(errno));
    if (!nameReachesFile(name.c_str(), static_cast<std::uint64_t>(st.st_dev),
                         static_cast<std::uint64_t>(st.st_ino))) {
      if (attempt == kLockAttempts) fail(lockedText(fd, fl));
      ::close(fd);
      fd = -1;
      continue;  // the file the name reaches now, from its open
    }
    size = static_cast<std::int64_t>(st.st_size);
    device = static_cast<std::uint64_t>(st.st_dev);
    inode = static_cast<std::uint64_t>(st.st_ino);
    return;
  }
}

LockedFile::~LockedFile() {
  if (fd >= 0) ::close(fd);
}

namespace {
const char* const kMayNotSurvive = "; the change may not survive a crash";
}

void LockedFile::writeAt(std::int64_t offset, const void* data, std::size_t n) {
  const std::int64_t end = offset + static_cast<std::int64_t>(n);
  // The limit would cut the write short and leave part of it done: refused
  // before any byte is written instead.
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<std::uint64_t>(end) > static_cast<std::uint64_t>(limit.rlim_cur))
    throw DataError(path, -1,
                    "the file size limit of " + std::to_string(limit.rlim_cur) + " bytes lies below the end of the write at " +
                        std::to_string(end) + "; nothing changed");
  const TransferResult w = writeFully(fd, true, offset, data, n);
  if (w.error != 0) {
    std::string what = "write failed: " + systemText(w.error);
    // A write that was to lengthen the file leaves it as long as it was.
    if (end > size && ::ftruncate(fd, static_cast<off_t>(size)) != 0)
      what += "; cannot cut it back to " + std::to_string(size) + " bytes: " + systemText(errno);
    throw DataError(path, offset + static_cast<std::int64_t>(w.bytes), what);
  }
  size = std::max(size, end);
  if (::fsync(fd) != 0) throw DataError(path, -1, "cannot flush to disk: " + systemText(errno) + kMayNotSurvive);
}

void LockedFile::cutTo(std::int64_t bytes) {
  if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0)
    throw DataError(path, bytes, "cannot cut the file here: " + systemText(errno));
  size = bytes;
  if (::fsync(fd) != 0) throw DataError(path, -1, "cannot flush to disk: " + systemText(errno) + kMayNotSurvive);
}

bool LockedFile::replaceEdited(std::int64_t offset, const void* data, std::size_t n) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw DataError(path, -1, "cannot get the file status: " + systemText(errno) + "; nothing changed");
  // The name reached this file when it was locked; a program that takes no
  // lock may have put another file there since (or removed it), which
  // neither a replacement nor an edit in place may touch.
  auto stillNamed = [&](const std::string& name) {
    struct stat there {};
    if (::stat(name.c_str(), &there) != 0 || static_cast<std::uint64_t>(there.st_dev) != device ||
        static_cast<std::uint64_t>(there.st_ino) != inode)
      throw DataError(path, -1, "replaced by another file while it was being edited; nothing changed");
  };
  stillNamed(path);
  // A new file under this name would leave the other names on the old one.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  PendingFile next(path, 0666, PendingFile::Likeness::Exactly);
  if (next.refused()) return false;
  stillNamed(next.target);

  auto writeFailed = [&](int err) {
    throw DataError(path, -1, "cannot write the new file " + next.path + ": " + systemText(err) + "; nothing changed");
  };
  // The old file's data, its holes left holes (a control file may carry
  // any amount after its record), then the edit over it.
  const std::int64_t end = offset + static_cast<std::int64_t>(n);
  if (::ftruncate(next.fd, static_cast<off_t>(std::max(size, end))) != 0) {
    if (refusesNewFile(errno)) return false;
    writeFailed(errno);
  }
  std::string block;
  for (std::int64_t at = 0; at < size;) {
    off_t from = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (from < 0 && errno == ENXIO) break;  // a hole up to the end
    if (from < 0) from = static_cast<off_t>(at);  // no holes to tell: all of it is data
    off_t hole = ::lseek(fd, from, SEEK_HOLE);
    if (hole <= from || hole > size) hole = static_cast<off_t>(size);
    for (at = from; at < hole;) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(hole - at, std::int64_t{1} << 20));
      if (block.size() < want) block.resize(want);
      const std::size_t got = readFileAt(fd, path, at, block.data(), want);
      if (got < want)
        throw DataError(path, at + static_cast<std::int64_t>(got),
                        "the file became shorter while it was read; nothing changed");
      const TransferResult w = writeFully(next.fd, true, at, block.data(), want);
      if (w.error != 0) {
        if (refusesNewFile(w.error)) return false;
        writeFailed(w.error);
      }
      at += static_cast<std::int64_t>(want);
    }
  }
  if (const TransferResult w = writeFully(next.fd, true, offset, data, n); w.error != 0) {
    if (refusesNewFile(w.error)) return false;
    writeFailed(w.error);
  }
  // Data first, then its sync, then the name that points at it. Delayed
  // allocation may report the lack of space only here.
  if (::fsync(next.fd) != 0) {
    const int err = errno;
    if (refusesNewFile(err)) return false;
    throw DataError(path, -1,
                    "cannot flush the new file " + next.path + " to disk: " + systemText(err) + "; nothing changed");
  }
  const int f = next.fd;
  next.fd = -1;
  if (::close(f) != 0) {
    const int err = errno;
    throw DataError(path, -1, "cannot close the new file " + next.path + ": " + systemText(err) + "; nothing changed");
  }
  {
    EndingSignalsHeld held;
    if (::rename(next.path.c_str(), next.target.c_str()) != 0) {
      const int err = errno;
      // A place that takes no rename (a busy mount point, a sticky
      // directory) can still be edited.
      if (refusesNewFile(err) || err == EBUSY) return false;
      throw DataError(path, -1,
                      "cannot rename the new file " + next.path + " onto " + next.target + ": " + systemText(err) +
                          "; nothing changed");
    }
    forgetTemporary(next.slot);
    next.path.clear();
  }
  const std::string dir = directoryOf(next.target);
  if (const int err = syncDirectory(dir); err != 0)
    throw DataError(path, -1,
                    "replaced, but its directory " + dir + " cannot be flushed to disk: " + systemText(err) +
                        "; a crash may bring back the old file");
  return true;
}

// ---- new files that appear whole -------------------------------------------------

PendingFile::PendingFile(const std::string& name, mode_t modeOfNewFile, Likeness likeness) : target(name) {
  const bool exactly = likeness == Likeness::Exactly;
  struct stat st {};
  targetExisted = ::lstat(name.c_str(), &st) == 0;
  if (targetExisted && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(name.c_str(), resolved) == nullptr)
      throw DataError(name, -1, "cannot follow the symbolic link: " + systemText(errno));
    target = resolved;
    targetExisted = ::stat(target.c_str(), &st) == 0;
  }
  if (targetExisted && !S_ISREG(st.st_mode)) throw DataError(name, -1, "not a regular file");

  const std::string dir = directoryOf(target);
  const std::size_t slash = target.rfind('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string pattern = dir + "/." + base + ".XXXXXX";
  if (pattern.size() >= PATH_MAX) {
    if (exactly) {
      refusal = ENAMETOOLONG;
      return;
    }
    throw DataError(name, -1, "file name too long for a temporary file");
  }
  {
    EndingSignalsHeld held;
    installRemovingHandlers();
    for (int i = 0; i < kTemporarySlots && slot < 0; ++i)
      if (!gTemporaryInUse[i]) slot = i;
    if (slot < 0) throw DataError(name, -1, "too many temporary files at once");
    std::memcpy(gTemporaryName[slot], pattern.c_str(), pattern.size() + 1);
    fd = createUnique(gTemporaryName[slot]);
    if (fd >= 0) {
      gTemporaryInUse[slot] = 1;
      path = gTemporaryName[slot];
      fd = aboveStandardStreams(fd);
    }
    if (fd < 0) {
      const int err = errno;
      if (!path.empty()) ::unlink(path.c_str());
      path.clear();
      forgetTemporary(slot);
      slot = -1;
      if (exactly && refusesNewFile(err)) {
        refusal = err;
        return;
      }
      throw DataError(name, -1, "cannot create a temporary file in " + dir + ": " + systemText(err));
    }
  }
  // A constructor that throws runs no destructor: the file goes here.
  auto fail = [&](const std::string& what) {
    const int err = errno;
    discard();
    throw DataError(name, -1, what + ": " + systemText(err));
  };
  const mode_t mode = targetExisted ? (st.st_mode & 07777) : (modeOfNewFile & ~currentUmask());
  // The owner first: a change of owner or group drops the set-user-ID and
  // set-group-ID bits. The new file's group is the directory's where that
  // has its set-group-ID bit, whoever creates it.
  struct stat made {};
  if (::fstat(fd, &made) != 0) fail("cannot get the status of " + path);
  if (targetExisted && (st.st_uid != made.st_uid || st.st_gid != made.st_gid) &&
      ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    // Only root can give a file away; anyone else keeps the file as theirs.
    if (exactly && (errno == EPERM || errno == EINVAL)) {
      refusal = errno;
      discard();
      return;
    }
    if (errno != EPERM) fail("cannot set the owner of " + path);
  }
  if (::fchmod(fd, mode) != 0) fail("cannot set the permission bits of " + path);
  if (exactly) {
    if (::fstat(fd, &made) != 0) fail("cannot get the status of " + path);
    // An access control list, the old file's or one the directory gives
    // every new file, grants what the bits do not show.
    constexpr const char* kAccessList = "system.posix_acl_access";
    if ((made.st_mode & 07777) != mode || made.st_uid != st.st_uid || made.st_gid != st.st_gid ||
        ::getxattr(target.c_str(), kAccessList, nullptr, 0) >= 0 || ::fgetxattr(fd, kAccessList, nullptr, 0) >= 0) {
      refusal = EPERM;
      discard();
    }
  }
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  if (!path.empty()) {
    EndingSignalsHeld held;
    ::unlink(path.c_str());
    forgetTemporary(slot);
    path.clear();
  }
}

void PendingFile::write(const void* data, std::size_t n) {
  // Where the descriptor stands: the new file is written front to back.
  if (const TransferResult w = writeFully(fd, false, 0, data, n); w.error != 0)
    throw DataError(target, -1, "cannot write " + path + ": " + systemText(w.error));
}

void PendingFile::setSize(std::int64_t size) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
    throw DataError(target, -1, "cannot set the size of " + path + ": " + systemText(errno));
}

bool PendingFile::commit(Placement placement) {
  auto fail = [&](const std::string& what) {
    const int err = errno;
    throw DataError(target, -1, what + ": " + systemText(err));
  };
  // Data first, then its sync, then the name that points at it.
  if (::fsync(fd) != 0) fail("cannot flush " + path + " to disk");
  const int f = fd;
  fd = -1;
  if (::close(f) != 0) fail("cannot close " + path);
  {
    EndingSignalsHeld held;
    if (placement == Placement::Replace) {
      if (::rename(path.c_str(), target.c_str()) != 0) fail("cannot rename " + path);
    } else {
      // Never over a file that appeared meanwhile; link() where the file
      // system cannot rename without replacing.
      int r = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
      if (r != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) {
        r = ::link(path.c_str(), target.c_str());
        if (r == 0) ::unlink(path.c_str());
      }
      if (r != 0) {
        if (errno != EEXIST) fail("cannot rename " + path);
        discard();
        return false;
      }
    }
    forgetTemporary(slot);
    path.clear();
  }
  const std::string dir = directoryOf(target);
  if (const int err = syncDirectory(dir); err != 0)
    throw DataError(target, -1,
                    "in place, but its directory " + dir + " cannot be flushed to disk: " + systemText(err) +
                        "; a crash may bring back what was there before");
  return true;
}

void removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return;
    throw DataError(path, -1, "cannot remove: " + systemText(errno));
  }
  const std::string dir = directoryOf(path);
  if (const int err = syncDirectory(dir); err != 0)
    throw DataError(path, -1,
                    "removed, but its directory " + dir + " cannot be flushed to disk: " + systemText(err));
}

}  // namespace varnel::toolkit
