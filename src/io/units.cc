#include "io/units.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io/failure.h"
#include "io/held_output.h"

namespace varnel {

namespace detail {
UnitConnection gUnits[kMaxUnits];
volatile int gUnitUsed[kMaxUnits];
}  // namespace detail

namespace {

using detail::gUnits;
using detail::gUnitUsed;
using detail::kMaxUnits;

// "~/" expansion and the working directory in front of a relative name.
std::string absoluteName(std::string_view raw) {
  std::string name(raw);
  if (name.size() >= 2 && name[0] == '~' && name[1] == '/') {
    const char* home = std::getenv("HOME");
    name = (home ? std::string(home) : std::string()) + name.substr(1);
  }
  if (name.empty() || name[0] != '/') {
    char cwd[kMaxFileName + 1];
    if (::getcwd(cwd, sizeof cwd) != nullptr) {
      std::string dir(cwd);
      if (dir.empty() || dir.back() != '/') dir += '/';
      name = dir + name;
    }
  }
  return name;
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
    reportFailure(41, unitForReport, c.fileName(), 0);
  }
  gUnits[slot] = c;
  gUnitUsed[slot] = 1;
  return gUnits[slot];
}

[[noreturn]] void failOpen(int number, int unit, int fd, const std::string& name, int err) {
  if (fd >= 0) ::close(fd);  // the half-made connection is dropped
  reportFailure(number, unit, name, err);
}

int openFailureNumber(int err) {
  switch (err) {
    case ENOENT: return 29;
    case ENXIO: return 42;
    case EACCES:
    case EROFS: return 9;
    case ENOTDIR:
    case ENAMETOOLONG: return 43;
    default: return 30;
  }
}

bool isSeekable(int fd, const struct stat& st) {
  if (st.st_nlink < 1) return false;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return false;
  return !::isatty(fd);
}

void copyName(UnitConnection& c, std::string_view name) {
  std::size_t n = name.size() < kMaxFileName ? name.size() : kMaxFileName;
  std::memcpy(c.name, name.data(), n);
  c.name[n] = '\0';
}

UnitConnection& connect(int unit, const OpenAttributes& a) {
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
  if (fd < 0) {
    int err = errno;
    failOpen(openFailureNumber(err), unit, -1, name, err);
  }

  // A read-only fallback cannot take a write lock; its first write fails instead.
  LockKind lock = a.lock;
  if (lock == LockKind::Exclusive && readOnly) lock = LockKind::None;
  if (lock != LockKind::None) {
    struct flock fl {};
    fl.l_type = lock == LockKind::Shared ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 1;
    fl.l_len = lock == LockKind::Shared ? 1 : 4;
    if (::fcntl(fd, F_SETLK, &fl) != 0) {
      int err = errno;
      failOpen(err == EACCES || err == EAGAIN ? 269 : 30, unit, fd, name, err);
    }
  }

  struct stat st {};
  bool seekable = false;
  bool regular = false;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    if (err != EOPNOTSUPP) failOpen(108, unit, fd, name, err);
    // Without a status, ask the descriptor itself: taking a seekable file
    // for a stream would write over it from its first byte.
    seekable = ::lseek(fd, 0, SEEK_CUR) >= 0;
  } else {
    seekable = isSeekable(fd, st);
    regular = S_ISREG(st.st_mode);
  }
  if (!regular) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }

  if (a.access == Access::Direct && !seekable) failOpen(51, unit, fd, name, 0);

  UnitConnection c;
  c.unit = unit;
  copyName(c, name);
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
        failOpen(120, unit, fd, name, err);
      }
      c.offset = end;
    }
  } else if (seekable) {
    c.offset = 0;
    c.truncateOnNextWrite = true;
  }

  if (a.access == Access::Direct) {
    if (a.recordLengthSetting <= 0) failOpen(37, unit, fd, name, 0);
    c.recordLength = 4 * static_cast<std::int64_t>(a.recordLengthSetting);
    if (c.recordLength > UnitConnection::kMaxRecordLength) failOpen(41, unit, fd, name, 0);
  }
  return registerConnection(c, unit);
}

}  // namespace

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string unitFileName(int unit) {
  char var[32];
  std::snprintf(var, sizeof var, "FORT%d", unit);
  std::string raw;
  if (const char* value = std::getenv(var)) {
    raw = std::string(trimBlanks(value));
  } else {
    char def[32];
    std::snprintf(def, sizeof def, "fort.%d", unit);
    raw = def;
  }
  std::string name = absoluteName(raw);
  if (name.size() > kMaxFileName) reportFailure(43, unit, name, 0);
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

UnitConnection& consoleUnit(int unit) {
  if (UnitConnection* c = findUnit(unit)) return *c;
  const char* var = unit == kDefaultOutputUnit ? "FOR_PRINT" : "FORT6";
  UnitConnection c;
  c.unit = unit;
  c.form = Form::Formatted;
  const char* value = std::getenv(var);
  if (value == nullptr) {
    c.descriptor = STDOUT_FILENO;
    c.standardStream = true;
    const char* tty = ::isatty(STDOUT_FILENO) ? ::ttyname(STDOUT_FILENO) : nullptr;
    copyName(c, tty ? tty : "stdout");
    return registerConnection(c, unit);
  }
  std::string name = absoluteName(trimBlanks(value));
  if (name.size() > kMaxFileName) reportFailure(43, unit, name, 0);
  copyName(c, name);
  // Both console units may name one file: share its descriptor rather than
  // letting a second open cut what the first has written.
  for (int i = 0; i < kMaxUnits; ++i) {
    if (gUnitUsed[i] && gUnits[i].form == Form::Formatted && !gUnits[i].standardStream &&
        name == gUnits[i].name) {
      c.descriptor = gUnits[i].descriptor;
      c.standardStream = true;  // the other unit owns the descriptor
      return registerConnection(c, unit);
    }
  }
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    int err = errno;
    reportFailure(openFailureNumber(err), unit, name, err);
  }
  c.descriptor = fd;
  c.seekable = true;
  return registerConnection(c, unit);
}

namespace {

bool releaseLock(const UnitConnection& c) {
  if (c.lock == LockKind::None) return true;
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 1;
  fl.l_len = c.lock == LockKind::Shared ? 1 : 4;
  return ::fcntl(c.descriptor, F_SETLK, &fl) == 0;
}

}  // namespace

void closeAllUnits() {
  for (int i = 0; i < kMaxUnits; ++i) {
    if (!gUnitUsed[i]) continue;
    UnitConnection& c = gUnits[i];
    // Held records go out first; a failure here is reported with the unit
    // still listed, so the report's own close loop closes it.
    if (int err = flushHeldOutput(c)) reportFailure(38, c.unit, c.fileName(), err);
    gUnitUsed[i] = 0;
    if (!releaseLock(c)) {
      int err = errno;
      reportFailure(28, c.unit, c.fileName(), err);
    }
    if (!c.standardStream && ::close(c.descriptor) != 0) {
      int err = errno;
      reportFailure(28, c.unit, c.fileName(), err);
    }
  }
}

void closeAllUnitsQuietly() {
  for (int i = 0; i < kMaxUnits; ++i) {
    if (!gUnitUsed[i]) continue;
    UnitConnection& c = gUnits[i];
    gUnitUsed[i] = 0;
    (void)flushHeldOutput(c);
    releaseLock(c);
    if (!c.standardStream) ::close(c.descriptor);
  }
}

void resetUnitsForTesting() {
  for (int i = 0; i < kMaxUnits; ++i) {
    gUnitUsed[i] = 0;
    std::free(gUnits[i].held);
    gUnits[i].held = nullptr;
    gUnits[i].heldBytes = 0;
  }
}

}  // namespace varnel
