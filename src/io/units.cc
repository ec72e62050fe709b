#include "io/units.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "io/file_locks.h"
#include "io/held_output.h"
#include "io/unit_hint_names.h"
#include "io/whole_records.h"
#include "runtime/failure.h"
#include "runtime/signal_handlers.h"

namespace varnel {

namespace {

// Non-blocking, so that a FIFO without a writer (or, for a console unit, a
// reader) is refused instead of holding the run; regular files ignore the
// flag, others get it cleared once they are known.
constexpr int kOpenFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

[[noreturn]] void failOpen(Message number, int unit, int fd, const std::string& name, int err) {
  if (fd >= 0) ::close(fd);  // the half-made connection is dropped
  reportFailure(number, unit, name, err);
}

Message openFailureNumber(int err) {
  switch (err) {
    case ENOENT: return kFileNotFound;
    case ENXIO: return kNoSuchDevice;
    case EACCES:
    case EROFS: return kPermissionDenied;
    case ENOTDIR:
    case ENAMETOOLONG: return kFileNameError;
    default: return kOpenFailure;
  }
}

// A refused open says ENXIO for a socket as for a missing device; the
// socket is a file that no unit can use, not a device that is not there.
Message openFailureNumber(int err, const std::string& name) {
  struct stat st {};
  if (err == ENXIO && ::stat(name.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return kInconsistentFileOrganization;
  return openFailureNumber(err);
}

// Another process holds the file: the hint names it where its lock says who.
[[noreturn]] void failLocked(int unit, int fd, const std::string& name, int err, bool exclusive) {
  HintNames names;
  addGivenName(names, unit);
  addLockHolder(names, fd, exclusive);
  ::close(fd);
  reportFailure(kFileLockedByOtherProcess, unit, name, err, names.view());
}

// The error of a refused open: 51 for a socket (no system call is to blame
// for that), else the number and error of the cause.
[[noreturn]] void failRefusedOpen(int unit, const std::string& name, int err) {
  const Message number = openFailureNumber(err, name);
  const int systemError = number == kInconsistentFileOrganization ? 0 : err;
  if (!hasHint(number, unit)) reportFailure(number, unit, name, systemError);
  // A missing file: the hint says which one the unit wants and what makes it.
  HintNames names;
  addGivenName(names, unit);
  reportFailure(number, unit, name, systemError, names.view());
}

bool setLock(int fd, short type, LockKind kind) {
  return setFileLock(fd, kind == LockKind::Shared ? FileLockRange::Shared : FileLockRange::Exclusive, type);
}

bool releaseLock(const UnitConnection& c) {
  return c.lock == LockKind::None || setLock(c.descriptor, F_UNLCK, c.lock);
}

void clearNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

bool isSeekable(int fd, const struct stat& st) {
  if (st.st_nlink < 1) return false;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return false;
  return S_ISREG(st.st_mode) || !::isatty(fd);  // no regular file is a terminal
}

void copyName(UnitConnection& c, std::string_view name) {
  std::size_t n = name.size() < kMaxFileName ? name.size() : kMaxFileName;
  std::memcpy(c.name, name.data(), n);
  c.name[n] = '\0';
}

struct OpenedStatus {
  bool known = false;  // a file system may keep no status (EOPNOTSUPP)
  struct stat st {};
};

// The status of the file just opened for `c`, whose file it identifies; a
// failure other than EOPNOTSUPP ends the run with 108.
OpenedStatus examineOpenedFile(UnitConnection& c, int fd, const std::string& name) {
  OpenedStatus s;
  if (::fstat(fd, &s.st) != 0) {
    int err = errno;
    if (err != EOPNOTSUPP) failOpen(kCannotStatFile, c.unit, fd, name, err);
    return s;
  }
  s.known = true;
  identify(c, s.st);
  return s;
}

bool isRegular(const OpenedStatus& s) { return s.known && S_ISREG(s.st.st_mode); }

// A unit's record file, read-write unless the unit only reads; a file the
// run may not write is read only, and its first write fails instead.
int openRecordFile(int unit, const std::string& name, bool& readOnly) {
  int fd = ::open(name.c_str(), (readOnly ? O_RDONLY : O_RDWR) | kOpenFlags);
  if (fd < 0 && !readOnly && (errno == EPERM || errno == EACCES || errno == EROFS)) {
    fd = ::open(name.c_str(), O_RDONLY | kOpenFlags);
    if (fd >= 0) readOnly = true;
  }
  if (fd < 0) failRefusedOpen(unit, name, errno);
  return fd;
}

// What a unit's file can do with records.
struct RecordFileKind {
  bool seekable = false;
  bool keepsRecords = false;  // a regular file or block device
};

// Ends the run with 51 for a file that cannot keep the records the unit asks
// for, and leaves the descriptor of anything but a regular file blocking.
RecordFileKind checkRecordFile(const UnitConnection& c, int fd, const OpenedStatus& status, Access access,
                               const std::string& name) {
  RecordFileKind kind;
  // Without a status, ask the descriptor itself: taking a seekable file for
  // a stream would write over it from its first byte.
  kind.seekable = status.known ? isSeekable(fd, status.st) : ::lseek(fd, 0, SEEK_CUR) >= 0;
  kind.keepsRecords = status.known ? c.storesData : kind.seekable;
  // Records written to a pipe are gone (read back by the run itself when it
  // holds both ends); a socket cannot keep them either.
  if (status.known && c.use == FileUse::Written && (S_ISFIFO(status.st.st_mode) || S_ISSOCK(status.st.st_mode)))
    failOpen(kInconsistentFileOrganization, c.unit, fd, name, 0);
  if (!isRegular(status)) clearNonBlocking(fd);
  // Records by number need a file that has them: a device such as
  // /dev/zero seeks anywhere and reads endlessly without holding one.
  if (access == Access::Direct && (!kind.seekable || !kind.keepsRecords)) failOpen(kInconsistentFileOrganization, c.unit, fd, name, 0);
  return kind;
}

// Takes the lock the unit asks for and returns the one it holds. A
// read-only fallback cannot take a write lock; its first write fails
// instead. A file that keeps nothing (/dev/null) has no records to guard.
LockKind lockRecordFile(const UnitConnection& c, int fd, LockKind wanted, bool keepsRecords,
                        const std::string& name) {
  LockKind lock = wanted;
  if (lock == LockKind::Exclusive && (c.readOnly || !keepsRecords)) lock = LockKind::None;
  if (lock != LockKind::None && !setLock(fd, lock == LockKind::Shared ? F_RDLCK : F_WRLCK, lock)) {
    int err = errno;
    if (err != EACCES && err != EAGAIN) failOpen(kOpenFailure, c.unit, fd, name, err);
    failLocked(c.unit, fd, name, err, lock == LockKind::Exclusive);
  }
  return lock;
}

// Where the unit's first transfer goes: the end for an appending unit, else
// the start, the old bytes cut at the first write.
void placeRecordFile(UnitConnection& c, const std::string& name) {
  if (c.access == Access::Append) {
    if (c.seekable) {
      off_t end = ::lseek(c.descriptor, 0, SEEK_END);
      if (end < 0) {
        int err = errno;
        failOpen(kNotSeekable, c.unit, c.descriptor, name, err);
      }
      c.offset = end;
    }
  } else if (c.seekable) {
    c.offset = 0;
    c.truncateOnNextWrite = true;
  }
}

void setRecordLength(UnitConnection& c, int setting, const std::string& name) {
  if (setting <= 0) failOpen(kInconsistentRecordLength, c.unit, c.descriptor, name, 0);
  c.recordLength = 4 * static_cast<std::int64_t>(setting);
  if (c.recordLength > UnitConnection::kMaxRecordLength) failOpen(kInsufficientMemory, c.unit, c.descriptor, name, 0);
}

UnitConnection& connect(int unit, const OpenAttributes& a, int attempt = 1) {
  const std::string name = unitFileName(unit);
  UnitConnection c;
  c.unit = unit;
  c.readOnly = a.readOnly;
  const int fd = openRecordFile(unit, name, c.readOnly);
  copyName(c, name);
  c.use = a.unused ? FileUse::Unused : a.readOnly ? FileUse::Read : FileUse::Written;

  const OpenedStatus status = examineOpenedFile(c, fd, name);
  const RecordFileKind kind = checkRecordFile(c, fd, status, a.access, name);
  // Before the lock: two units of this run on one file are a mistake
  // whoever else holds it, and their locks would conflict with each other.
  refuseSharedFile(c, fd);

  const LockKind lock = lockRecordFile(c, fd, a.lock, kind.keepsRecords, name);
  // Everything above is asked again of the file that the name reaches now.
  if (lock != LockKind::None && c.identified && !nameReachesFile(name.c_str(), c.device, c.inode)) {
    if (attempt == kLockAttempts) failLocked(unit, fd, name, EAGAIN, lock == LockKind::Exclusive);
    ::close(fd);
    return connect(unit, a, attempt + 1);
  }

  c.descriptor = fd;
  c.access = a.access;
  c.form = a.form;
  c.lock = lock;
  c.seekable = kind.seekable;
  placeRecordFile(c, name);
  if (a.access == Access::Direct) setRecordLength(c, a.recordLengthSetting, name);
  return registerConnection(c, unit);
}

// Standard output as a console unit, unless it is a unit's record file.
UnitConnection& connectStandardOutput(UnitConnection& c) {
  c.descriptor = STDOUT_FILENO;
  c.standardStream = true;
  const char* tty = ::isatty(STDOUT_FILENO) ? ::ttyname(STDOUT_FILENO) : nullptr;
  copyName(c, tty ? tty : "stdout");
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) == 0) identify(c, st);
  // Standard output sent to a unit's file would write text into it.
  refuseSharedFile(c, -1);
  if (const UnitConnection* other = consoleOnSameFile(c)) c.descriptor = other->descriptor;
  return registerConnection(c, c.unit);
}

// The file that FOR_PRINT or FORT6 names, written from its start.
UnitConnection& connectConsoleFile(UnitConnection& c, const std::string& name) {
  copyName(c, name);
  // A unit's file is refused by its name, before any open: no file a unit
  // holds is ever opened and closed again.
  if (struct stat st {}; ::stat(name.c_str(), &st) == 0) {
    identify(c, st);
    refuseSharedFile(c, -1);
  }
  // Not cut at the open: the file may turn out to be another unit's, whose
  // bytes must stay.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | kOpenFlags, 0666);
  if (fd < 0) failRefusedOpen(c.unit, name, errno);
  const OpenedStatus status = examineOpenedFile(c, fd, name);
  if (UnitConnection* other = consoleOnSameFile(c)) {
    ::close(fd);
    c.descriptor = other->descriptor;
    c.standardStream = true;  // the other unit owns the descriptor
    return registerConnection(c, c.unit);
  }
  refuseSharedFile(c, fd);
  const bool regular = isRegular(status);
  if (!regular) clearNonBlocking(fd);
  // Written from its start: what an earlier run left there goes. Only a
  // regular file can be cut; EINVAL says a file of unknown kind is not one.
  if ((regular || !status.known) && ::ftruncate(fd, 0) != 0 && errno != EINVAL) {
    int err = errno;
    failOpen(openFailureNumber(err), c.unit, fd, name, err);
  }
  c.descriptor = fd;
  c.seekable = status.known ? isSeekable(fd, status.st) : regular;
  return registerConnection(c, c.unit);
}

}  // namespace

UnitConnection& openUnit(int unit, const OpenAttributes& attributes) {
  return connect(unit, attributes);
}

UnitConnection& unitForRecordIO(int unit) {
  if (UnitConnection* c = findUnit(unit)) return *c;
  OpenAttributes a;
  a.access = Access::Sequential;
  a.form = Form::Unformatted;
  // Exclusive so that two runs sharing a control file cannot lose a count.
  a.lock = LockKind::Exclusive;
  return connect(unit, a);
}

UnitConnection& consoleUnit(int unit) {
  if (UnitConnection* c = findUnit(unit)) return *c;
  UnitConnection c;
  c.unit = unit;
  c.form = Form::Formatted;
  c.use = FileUse::Console;
  const char* value = std::getenv(unit == kDefaultOutputUnit ? "FOR_PRINT" : "FORT6");
  if (value == nullptr) return connectStandardOutput(c);
  return connectConsoleFile(c, checkedFileName(unit, trimBlanks(value)));
}

CloseFailure closeAllUnits() {
  CloseFailure first;
  const auto note = [&first](Message number, const UnitConnection& c, int err) {
    if (first.number == 0) first = CloseFailure{number, c.unit, c.name, err};
  };
  // Held records go out first, while every unit is still listed and open:
  // a signal that arrives meanwhile writes them out again in full, and a
  // second thread that converts held lines still reads the source it was
  // given until it is stopped.
  for (int i = 0; i < kMaxUnits; ++i) {
    if (UnitConnection* c = connectionInSlot(i); c != nullptr && c->held != nullptr)
      if (int err = writeHeldOutput(*c->held)) note(kWriteError, *c, err);
  }
  for (int i = 0; i < kMaxUnits; ++i) {
    UnitConnection* c = connectionInSlot(i);
    if (c == nullptr) continue;
    // Held records are cut back by their own writer; other units are
    // written over, not appended to.
    if (signalHandlerAtWork() && c->access == Access::Append && c->seekable && c->held == nullptr)
      cutRecordCutShort(c->descriptor, c->offset, c->appending);
    releaseSlot(i);
    if (!releaseLock(*c)) note(kCloseError, *c, errno);
    if (!c->standardStream && ::close(c->descriptor) != 0) note(kCloseError, *c, errno);
  }
  return first;
}

void resetUnitsForTesting() {
  forgetConnections();
  forgetNotedFiles();
}

}  // namespace varnel
