#include "io/units.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "io/file_locks.h"
#include "io/held_output.h"
#include "io/sequential_file.h"
#include "runtime/failure.h"
#include "runtime/messages.h"
#include "runtime/signal_handlers.h"

namespace varnel {

namespace {

// The unit table; the failure path and the signal handlers walk it too.
constexpr int kMaxUnits = 8;
UnitConnection gUnits[kMaxUnits];
volatile int gUnitUsed[kMaxUnits];

// "~/" expansion and the working directory in front of a relative name.
// False, `name` the value as given, when "~/" has no HOME to take: the name
// would reach a file at the root instead.
bool absoluteName(std::string_view raw, std::string& name) {
  name = std::string(raw);
  if (name.size() >= 2 && name[0] == '~' && name[1] == '/') {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return false;
    name = std::string(home) + name.substr(1);
  }
  if (name.empty() || name[0] != '/') {
    char cwd[kMaxFileName + 1];
    if (::getcwd(cwd, sizeof cwd) != nullptr) {
      std::string dir(cwd);
      if (dir.empty() || dir.back() != '/') dir += '/';
      name = dir + name;
    }
  }
  return true;
}

// FORTn, else "fort.n", made absolute; not checked for length. False as
// for absoluteName.
bool namedUnitFile(int unit, std::string& name) {
  char var[32];
  std::snprintf(var, sizeof var, "FORT%d", unit);
  if (const char* value = std::getenv(var)) return absoluteName(trimBlanks(value), name);
  char def[32];
  std::snprintf(def, sizeof def, "fort.%d", unit);
  return absoluteName(def, name);
}

int freeSlot() {
  for (int i = 0; i < kMaxUnits; ++i)
    if (!gUnitUsed[i]) return i;
  return -1;
}

// Fills the slot completely before marking it used, so a signal handler that
// walks the table never sees a half-made connection.
UnitConnection& registerConnection(const UnitConnection& c, int unitForReport) {
  int slot = freeSlot();
  if (slot < 0) {
    if (c.descriptor > 2) ::close(c.descriptor);
    reportFailure(kInsufficientMemory, unitForReport, c.fileName(), 0);
  }
  // Up to the name's end: the whole array would fault in pages of the table
  // that nothing reads.
  static_assert(std::is_trivially_copyable_v<UnitConnection> && std::is_standard_layout_v<UnitConnection>);
  constexpr std::size_t kBeforeName = offsetof(UnitConnection, name);
  static_assert(sizeof(UnitConnection) - (kBeforeName + sizeof c.name) < alignof(UnitConnection),
                "the name ends the connection");
  std::memcpy(static_cast<void*>(&gUnits[slot]), &c, kBeforeName + ::strnlen(c.name, kMaxFileName) + 1);
  gUnitUsed[slot] = 1;
  return gUnits[slot];
}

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

// The error of a refused open: 51 for a socket (no system call is to blame
// for that), else the number and error of the cause.
[[noreturn]] void failRefusedOpen(int unit, const std::string& name, int err) {
  const Message number = openFailureNumber(err, name);
  reportFailure(number, unit, name, number == kInconsistentFileOrganization ? 0 : err);
}

void identify(UnitConnection& c, const struct stat& st) {
  c.identified = true;
  c.storesData = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
  c.device = static_cast<std::uint64_t>(st.st_dev);
  c.inode = static_cast<std::uint64_t>(st.st_ino);
}

bool sameFile(const UnitConnection& a, const UnitConnection& b) {
  return a.identified && b.identified && a.device == b.device && a.inode == b.inode;
}

bool mayShare(FileUse a, FileUse b) {
  // Console units on one file share one descriptor (consoleOnSameFile).
  if (a == FileUse::Console || b == FileUse::Console) return a == b;
  if (a == FileUse::Unused || b == FileUse::Unused) return true;
  return a == FileUse::Read && b == FileUse::Read;
}

// The connected unit whose file `c` reaches when the two may not share it.
const UnitConnection* conflictingHolder(const UnitConnection& c) {
  if (!c.storesData) return nullptr;
  for (int i = 0; i < kMaxUnits; ++i)
    if (gUnitUsed[i] && sameFile(gUnits[i], c) && !mayShare(gUnits[i].use, c.use)) return &gUnits[i];
  return nullptr;
}

// Ends the run when `c`, not yet connected, would reach the file of a unit it
// may not share with; nothing has been read or written through `c`.
void refuseSharedFile(const UnitConnection& c, int fd) {
  const UnitConnection* holder = conflictingHolder(c);
  if (holder == nullptr) return;
  if (fd > 2) ::close(fd);
  const int units[] = {holder->unit, c.unit};
  reportFailure(kFileAlreadyConnected, units, c.fileName(), 0);
}

bool setLock(int fd, short type, LockKind kind) {
  return setFileLock(fd, kind == LockKind::Shared ? FileLockRange::Shared : FileLockRange::Exclusive, type);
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

UnitConnection& connect(int unit, const OpenAttributes& a, int attempt = 1) {
  const std::string name = unitFileName(unit);

  // Non-blocking, so that a FIFO without a writer is refused instead of
  // holding the run; regular files ignore the flag, others get it cleared.
  constexpr int kOpenFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  bool readOnly = a.readOnly;
  int fd = ::open(name.c_str(), (readOnly ? O_RDONLY : O_RDWR) | kOpenFlags);
  if (fd < 0 && !readOnly && (errno == EPERM || errno == EACCES || errno == EROFS)) {
    fd = ::open(name.c_str(), O_RDONLY | kOpenFlags);
    if (fd >= 0) readOnly = true;
  }
  if (fd < 0) failRefusedOpen(unit, name, errno);

  UnitConnection c;
  c.unit = unit;
  copyName(c, name);
  c.use = a.unused ? FileUse::Unused : a.readOnly ? FileUse::Read : FileUse::Written;

  struct stat st {};
  bool seekable = false;
  bool regular = false;
  bool keepsRecords = false;  // a regular file or block device
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    if (err != EOPNOTSUPP) failOpen(kCannotStatFile, unit, fd, name, err);
    // Without a status, ask the descriptor itself: taking a seekable file
    // for a stream would write over it from its first byte.
    seekable = ::lseek(fd, 0, SEEK_CUR) >= 0;
    keepsRecords = seekable;
  } else {
    seekable = isSeekable(fd, st);
    regular = S_ISREG(st.st_mode);
    keepsRecords = regular || S_ISBLK(st.st_mode);
    identify(c, st);
    // Records written to a pipe are gone (read back by the run itself when it
    // holds both ends); a socket cannot keep them either.
    if (c.use == FileUse::Written && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
      failOpen(kInconsistentFileOrganization, unit, fd, name, 0);
  }
  if (!regular) clearNonBlocking(fd);

  // Records by number need a file that has them: a device such as
  // /dev/zero seeks anywhere and reads endlessly without holding one.
  if (a.access == Access::Direct && (!seekable || !keepsRecords)) failOpen(kInconsistentFileOrganization, unit, fd, name, 0);
  // Before the lock: two units of this run on one file are a mistake
  // whoever else holds it, and their locks would conflict with each other.
  refuseSharedFile(c, fd);

  // A read-only fallback cannot take a write lock; its first write fails
  // instead. A file that keeps nothing (/dev/null) has no records to guard.
  LockKind lock = a.lock;
  if (lock == LockKind::Exclusive && (readOnly || !keepsRecords)) lock = LockKind::None;
  if (lock != LockKind::None && !setLock(fd, lock == LockKind::Shared ? F_RDLCK : F_WRLCK, lock)) {
    int err = errno;
    failOpen(err == EACCES || err == EAGAIN ? kFileLockedByOtherProcess : kOpenFailure, unit, fd, name, err);
  }
  // Everything above is asked again of the file that the name reaches now.
  if (lock != LockKind::None && c.identified && !nameReachesFile(name.c_str(), c.device, c.inode)) {
    if (attempt == kLockAttempts) failOpen(kFileLockedByOtherProcess, unit, fd, name, EAGAIN);
    ::close(fd);
    return connect(unit, a, attempt + 1);
  }

  c.descriptor = fd;
  c.access = a.access;
  c.form = a.form;
  c.readOnly = readOnly;
  c.lock = lock;
  c.seekable = seekable;

  if (a.access == Access::Append) {
    if (seekable) {
      off_t end = ::lseek(fd, 0, SEEK_END);
      if (end < 0) {
        int err = errno;
        failOpen(kNotSeekable, unit, fd, name, err);
      }
      c.offset = end;
    }
  } else if (seekable) {
    c.offset = 0;
    c.truncateOnNextWrite = true;
  }

  if (a.access == Access::Direct) {
    if (a.recordLengthSetting <= 0) failOpen(kInconsistentRecordLength, unit, fd, name, 0);
    c.recordLength = 4 * static_cast<std::int64_t>(a.recordLengthSetting);
    if (c.recordLength > UnitConnection::kMaxRecordLength) failOpen(kInsufficientMemory, unit, fd, name, 0);
  }
  return registerConnection(c, unit);
}

}  // namespace

std::string unitFileName(int unit) {
  std::string name;
  if (!namedUnitFile(unit, name) || name.size() > kMaxFileName) reportFailure(kFileNameError, unit, name, 0);
  return name;
}

UnitConnection& openUnit(int unit, const OpenAttributes& attributes) {
  return connect(unit, attributes);
}

UnitConnection* findUnit(int unit) {
  for (int i = 0; i < kMaxUnits; ++i)
    if (gUnitUsed[i] && gUnits[i].unit == unit) return &gUnits[i];
  return nullptr;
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

namespace {

// A console unit on a file another console unit already writes takes that
// unit's descriptor: a second descriptor would cut or overwrite its lines.
UnitConnection* consoleOnSameFile(const UnitConnection& c) {
  for (int i = 0; i < kMaxUnits; ++i)
    if (gUnitUsed[i] && gUnits[i].use == FileUse::Console && sameFile(gUnits[i], c))
      return &gUnits[i];
  return nullptr;
}

}  // namespace

UnitConnection& consoleUnit(int unit) {
  if (UnitConnection* c = findUnit(unit)) return *c;
  const char* var = unit == kDefaultOutputUnit ? "FOR_PRINT" : "FORT6";
  UnitConnection c;
  c.unit = unit;
  c.form = Form::Formatted;
  c.use = FileUse::Console;
  struct stat st {};
  const char* value = std::getenv(var);
  if (value == nullptr) {
    c.descriptor = STDOUT_FILENO;
    c.standardStream = true;
    const char* tty = ::isatty(STDOUT_FILENO) ? ::ttyname(STDOUT_FILENO) : nullptr;
    copyName(c, tty ? tty : "stdout");
    if (::fstat(STDOUT_FILENO, &st) == 0) identify(c, st);
    // Standard output sent to a unit's file would write text into it.
    refuseSharedFile(c, -1);
    if (const UnitConnection* other = consoleOnSameFile(c)) c.descriptor = other->descriptor;
    return registerConnection(c, unit);
  }
  std::string name;
  if (!absoluteName(trimBlanks(value), name) || name.size() > kMaxFileName)
    reportFailure(kFileNameError, unit, name, 0);
  copyName(c, name);
  // A unit's file is refused by its name, before any open: no file a unit
  // holds is ever opened and closed again.
  if (::stat(name.c_str(), &st) == 0) {
    identify(c, st);
    refuseSharedFile(c, -1);
  }
  // Not cut at the open: the file may turn out to be another unit's, whose
  // bytes must stay. Non-blocking, so that a FIFO without a reader is refused
  // (ENXIO) instead of holding the run.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) failRefusedOpen(unit, name, errno);
  const bool known = ::fstat(fd, &st) == 0;
  if (!known) {
    int err = errno;
    if (err != EOPNOTSUPP) failOpen(kCannotStatFile, unit, fd, name, err);
  }
  if (known) identify(c, st);
  if (UnitConnection* other = consoleOnSameFile(c)) {
    ::close(fd);
    c.descriptor = other->descriptor;
    c.standardStream = true;  // the other unit owns the descriptor
    return registerConnection(c, unit);
  }
  refuseSharedFile(c, fd);
  const bool regular = known && S_ISREG(st.st_mode);
  if (!regular) clearNonBlocking(fd);
  // Written from its start: what an earlier run left there goes. Only a
  // regular file can be cut; EINVAL says a file of unknown kind is not one.
  if ((regular || !known) && ::ftruncate(fd, 0) != 0 && errno != EINVAL) {
    int err = errno;
    failOpen(openFailureNumber(err), unit, fd, name, err);
  }
  c.descriptor = fd;
  c.seekable = known ? isSeekable(fd, st) : regular;
  return registerConnection(c, unit);
}

namespace {

struct NotedFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};
constexpr int kMaxNotedFiles = 8;
NotedFile gNotedFiles[kMaxNotedFiles];
volatile int gNotedCount = 0;

}  // namespace

void noteRecordUnitFiles(std::initializer_list<int> units) {
  for (int unit : units) {
    if (gNotedCount >= kMaxNotedFiles) return;
    std::string name;
    struct stat st {};
    if (!namedUnitFile(unit, name) || name.size() > kMaxFileName || ::stat(name.c_str(), &st) != 0)
      continue;
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) continue;
    gNotedFiles[gNotedCount] = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    gNotedCount = gNotedCount + 1;
  }
}

bool isRecordUnitFile(std::uint64_t device, std::uint64_t inode) {
  for (int i = 0; i < gNotedCount; ++i)
    if (gNotedFiles[i].device == device && gNotedFiles[i].inode == inode) return true;
  for (int i = 0; i < kMaxUnits; ++i) {
    const UnitConnection& c = gUnits[i];
    if (gUnitUsed[i] && c.use != FileUse::Console && c.storesData && c.device == device &&
        c.inode == inode)
      return true;
  }
  return false;
}

namespace {

bool releaseLock(const UnitConnection& c) {
  return c.lock == LockKind::None || setLock(c.descriptor, F_UNLCK, c.lock);
}

}  // namespace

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
    if (!gUnitUsed[i]) continue;
    if (int err = writeHeldOutput(gUnits[i])) note(kWriteError, gUnits[i], err);
  }
  for (int i = 0; i < kMaxUnits; ++i) {
    if (!gUnitUsed[i]) continue;
    UnitConnection& c = gUnits[i];
    if (signalHandlerAtWork()) cutRecordCutShort(c);
    gUnitUsed[i] = 0;
    if (!releaseLock(c)) note(kCloseError, c, errno);
    if (!c.standardStream && ::close(c.descriptor) != 0) note(kCloseError, c, errno);
  }
  return first;
}

void resetUnitsForTesting() {
  gNotedCount = 0;
  for (int i = 0; i < kMaxUnits; ++i) {
    gUnitUsed[i] = 0;
    discardHeldOutput(gUnits[i].held);
  }
}

}  // namespace varnel
