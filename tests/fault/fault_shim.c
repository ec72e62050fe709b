/* Fault injection for whole runs, preloaded into the program under test
 * (LD_PRELOAD) and never linked into it. It wraps the file calls the run
 * makes, numbers them, and can make one of them fail or come up short.
 *
 * Environment:
 *   VARNEL_FAULT_COUNT=path   log one line per wrapped call, written as the
 *                             call returns (the run ends with _exit, so
 *                             nothing waits for an exit hook):
 *                               n name fd detail [outcome]
 *                             n is "-" for a call outside the scope (never
 *                             failed); fd is the descriptor (for an open:
 *                             the one it returned, -1 on failure); detail is
 *                             the path of an open, the byte count of a
 *                             transfer, the whence of a seek, the lock or
 *                             command of an fcntl, the length of a
 *                             truncate or of a sync_file_range, the new
 *                             name of a rename (fd: its directory
 *                             descriptor, -100 for the working directory),
 *                             "-" otherwise; outcome is "fail" or
 *                             "short" for the injected call. The last
 *                             numbered line's n is the total.
 *   VARNEL_FAULT_AT=n         call n fails with VARNEL_FAULT_ERRNO and is not
 *                             carried out (a failing close still releases
 *                             the descriptor, as Linux does).
 *   VARNEL_FAULT_TIMES=k      calls n to n+k-1 fail (default 1), e.g. an open
 *                             and the read-only retry that follows it.
 *   VARNEL_FAULT_ERRNO=e      EIO (default), ENOSPC, EINTR, EACCES, ... or a
 *                             number.
 *   VARNEL_FAULT_ALSO_AT=n    one more call, n, fails with
 *                             VARNEL_FAULT_ALSO_ERRNO (default EIO): two
 *                             faults of different kinds in one run.
 *   VARNEL_FAULT_SHORT=1      call n is not failed but, when it is a read or
 *                             write of more than one byte, moves half the
 *                             bytes (at least one fewer than asked).
 *   VARNEL_FAULT_SHORT_AT=m   call m moves half its bytes; with
 *                             VARNEL_FAULT_AT=m+1 the retry of the rest then
 *                             fails, which tears the transfer.
 *   VARNEL_FAULT_STALL_AT=m   call m never returns (it makes the file
 *                             VARNEL_FAULT_STALL_NOTE names first): a
 *                             thread stopped in the middle of its write.
 *                             With VARNEL_FAULT_STALL_RELEASE=path it waits
 *                             only until that file exists and then goes on
 *                             (failed or shortened as the variables above
 *                             say): a slow call, for a signal to come while
 *                             a caller is between two calls of its own.
 *   VARNEL_FAULT_CRASH_AT=m   pwrite call m writes the first half of its
 *                             bytes and then faults for real in the thread
 *                             that made it: a store through a null pointer
 *                             (SIGSEGV), abort() with
 *                             VARNEL_FAULT_CRASH=abort, or a recursion that
 *                             runs out of stack with ...=overflow. A thread
 *                             whose own code faults in the middle of its
 *                             write.
 *   VARNEL_FAULT_MOVED=path   stat() of exactly this path answers for
 *                             another file (the inode one higher): the name
 *                             never again reaches the file an open of it
 *                             gives. Not numbered, not logged.
 *   VARNEL_FAULT_SCOPE=files  (default) number opens and calls on descriptors
 *                             above 2; "console": only calls on descriptors
 *                             0 to 2 (standard output carries the console
 *                             lines); "partner": only write calls of
 *                             threads other than the main thread (the
 *                             partner that writes every other held block
 *                             of the line file). "files" and "console"
 *                             number the main thread's calls alone, so the
 *                             numbers do not depend on how the partner's
 *                             calls interleave with them.
 *   VARNEL_FAULT_SYNC_AT=k    the k-th fsync or fdatasync call of the process
 *                             fails with VARNEL_FAULT_ERRNO, without syncing.
 *                             These calls have a count of their own and are
 *                             neither numbered above nor logged, so that the
 *                             numbers of the other calls stay as they are.
 *
 * Wrapped: open, openat (and their checked forms __open_2, __openat_2), read, pread, write, pwrite, lseek, ftruncate,
 * fcntl, fstat, stat (VARNEL_FAULT_MOVED alone), close, fsync, fdatasync, sync_file_range, syncfs, rename,
 * renameat and renameat2. A rename is numbered like an open (it names
 * paths, not a descriptor).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

/* Gone from the headers since glibc 2.33, still exported for old binaries. */
int __fxstat(int ver, int fd, struct stat* st);
int __fxstat64(int ver, int fd, struct stat64* st);

enum { kNone = 0, kFail = 1, kShort = 2 };
enum { kScopeFiles = 0, kScopeConsole = 1, kScopePartner = 2 };

static int gReady;
static long gCount;
static long gFailAt;
static long gFailTimes = 1;
static long gShortAt;
static long gStallAt;
static long gSyncFailAt;
static long gSyncCount;
static int gShortMode;
static int gErrno = EIO;
static long gAlsoAt;
static int gAlsoErrno = EIO;
static int gCallErrno = EIO; /* the errno of the call being failed */
static int gScope = kScopeFiles;
static int gLog = -1;

/* The next definition of `name` after this library. */
static void* nextSymbol(const char* name) {
  void* p = dlsym(RTLD_NEXT, name);
  if (p == NULL) p = dlvsym(RTLD_NEXT, name, "GLIBC_2.2.5");
  return p;
}

/* dlsym hands out an object pointer; copying its bytes is the conversion
 * that ISO C leaves to POSIX. */
#define REAL(type, name)                          \
  static type real_##name;                        \
  if (real_##name == NULL) {                      \
    void* found_ = nextSymbol(#name);             \
    memcpy(&real_##name, &found_, sizeof found_); \
  }

typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenatFn)(int, const char*, int, ...);
typedef ssize_t (*ReadFn)(int, void*, size_t);
typedef ssize_t (*WriteFn)(int, const void*, size_t);
typedef ssize_t (*PreadFn)(int, void*, size_t, off_t);
typedef ssize_t (*PwriteFn)(int, const void*, size_t, off_t);
typedef off_t (*LseekFn)(int, off_t, int);
typedef int (*FtruncateFn)(int, off_t);
typedef int (*FcntlFn)(int, int, ...);
typedef int (*FstatFn)(int, struct stat*);
typedef int (*Fstat64Fn)(int, struct stat64*);
typedef int (*FxstatFn)(int, int, struct stat*);
typedef int (*Fxstat64Fn)(int, int, struct stat64*);
typedef int (*CloseFn)(int);
typedef int (*SyncFn)(int);
typedef int (*SyncRangeFn)(int, off64_t, off64_t, unsigned int);
typedef int (*RenameFn)(const char*, const char*);
typedef int (*RenameatFn)(int, const char*, int, const char*);
typedef int (*Renameat2Fn)(int, const char*, int, const char*, unsigned int);

static long envNumber(const char* name) {
  const char* v = getenv(name);
  return v ? strtol(v, NULL, 10) : 0;
}

static int errnoNamed(const char* v) {
  static const struct {
    const char* name;
    int value;
  } kNames[] = {{"EIO", EIO},
                {"ENOSPC", ENOSPC},
                {"EINTR", EINTR},
                {"EACCES", EACCES},
                {"EPERM", EPERM},
                {"EROFS", EROFS},
                {"EAGAIN", EAGAIN},
                {"ENOENT", ENOENT},
                {"ENXIO", ENXIO},
                {"EBADF", EBADF},
                {"EINVAL", EINVAL},
                {"EFBIG", EFBIG},
                {"EDQUOT", EDQUOT},
                {"ENOTDIR", ENOTDIR},
                {"ENAMETOOLONG", ENAMETOOLONG},
                {"EOPNOTSUPP", EOPNOTSUPP},
                {"ENOMEM", ENOMEM},
                {"EMFILE", EMFILE}};
  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i)
    if (strcmp(v, kNames[i].name) == 0) return kNames[i].value;
  long n = strtol(v, NULL, 10);
  return n > 0 ? (int)n : EIO;
}

static void setUp(void) {
  if (gReady) return;
  gReady = 1;
  gFailAt = envNumber("VARNEL_FAULT_AT");
  if (envNumber("VARNEL_FAULT_TIMES") > 1) gFailTimes = envNumber("VARNEL_FAULT_TIMES");
  gShortAt = envNumber("VARNEL_FAULT_SHORT_AT");
  gStallAt = envNumber("VARNEL_FAULT_STALL_AT");
  gSyncFailAt = envNumber("VARNEL_FAULT_SYNC_AT");
  gShortMode = envNumber("VARNEL_FAULT_SHORT") != 0;
  const char* e = getenv("VARNEL_FAULT_ERRNO");
  if (e != NULL && *e != '\0') gErrno = errnoNamed(e);
  gAlsoAt = envNumber("VARNEL_FAULT_ALSO_AT");
  const char* also = getenv("VARNEL_FAULT_ALSO_ERRNO");
  if (also != NULL && *also != '\0') gAlsoErrno = errnoNamed(also);
  const char* scope = getenv("VARNEL_FAULT_SCOPE");
  if (scope != NULL && strcmp(scope, "console") == 0) gScope = kScopeConsole;
  if (scope != NULL && strcmp(scope, "partner") == 0) gScope = kScopePartner;
  const char* path = getenv("VARNEL_FAULT_COUNT");
  if (path != NULL && *path != '\0') {
    REAL(OpenFn, open);
    REAL(FcntlFn, fcntl);
    REAL(CloseFn, close);
    int fd = real_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      /* Out of the way of the descriptors the run is given. */
      gLog = real_fcntl(fd, F_DUPFD_CLOEXEC, 900);
      real_close(fd);
    }
  }
}

__attribute__((constructor)) static void shimConstructor(void) { setUp(); }

/* The number of this call, or 0 when the call is not counted. */
static long number(int fd, int isOpen) {
  setUp();
  if (gLog >= 0 && fd == gLog) return 0;
  const int mainThread = syscall(SYS_gettid) == getpid();
  const int counted =
      gScope != kScopePartner && mainThread && (gScope == kScopeConsole ? !isOpen && fd >= 0 && fd <= 2 : isOpen || fd > 2);
  return counted ? ++gCount : 0;
}

/* The number of a write call: in the "partner" scope the writes of the
 * threads other than the main thread. */
static long numberWrite(int fd) {
  setUp();
  if (gScope != kScopePartner) return number(fd, 0);
  if (gLog >= 0 && fd == gLog) return 0;
  return syscall(SYS_gettid) != getpid() ? ++gCount : 0;
}

/* Call m of VARNEL_FAULT_STALL_AT stops before it is carried out; the file
 * named by VARNEL_FAULT_STALL_NOTE is made first, so a test knows the
 * moment. Without VARNEL_FAULT_STALL_RELEASE it never returns; with it, it
 * returns once that file exists. A caught signal still runs its handler
 * meanwhile. */
static void stallIfDue(long n) {
  if (n == 0 || n != gStallAt) return;
  REAL(OpenFn, open);
  REAL(CloseFn, close);
  const char* note = getenv("VARNEL_FAULT_STALL_NOTE");
  if (note != NULL && *note != '\0') {
    int fd = real_open(note, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) real_close(fd);
  }
  const char* release = getenv("VARNEL_FAULT_STALL_RELEASE");
  if (release == NULL || *release == '\0') {
    for (;;) pause();
  }
  int saved = errno;
  for (;;) {
    int fd = real_open(release, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      real_close(fd);
      break;
    }
    struct timespec nap = {0, 1000000};
    nanosleep(&nap, NULL);
  }
  errno = saved;
}

static int faultOf(long n, int canShort) {
  if (n == 0) return kNone;
  stallIfDue(n);
  gCallErrno = gErrno;
  if (n == gAlsoAt) {
    gCallErrno = gAlsoErrno;
    return kFail;
  }
  if (n == gShortAt && canShort) return kShort;
  if (gFailAt > 0 && n >= gFailAt && n < gFailAt + gFailTimes)
    return gShortMode ? (canShort ? kShort : kNone) : kFail;
  return kNone;
}

/* Appends without the C library's formatting, which a signal handler's close
 * must not reach. */
typedef struct {
  char text[4200];
  size_t size;
} Line;

static void put(Line* l, const char* s) {
  while (*s != '\0' && l->size < sizeof l->text - 2) l->text[l->size++] = *s++;
}

static void putNumber(Line* l, long long v) {
  char digits[24];
  int n = 0;
  unsigned long long u = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
  do {
    digits[n++] = (char)('0' + (int)(u % 10));
    u /= 10;
  } while (u != 0);
  if (v < 0) put(l, "-");
  while (n > 0) {
    char c[2] = {digits[--n], '\0'};
    put(l, c);
  }
}

static void logCall(long n, const char* name, long long fd, const char* detail, long long value,
                    int fault) {
  if (gLog < 0 || fd == gLog) return;
  Line l = {{0}, 0};
  if (n > 0)
    putNumber(&l, n);
  else
    put(&l, "-");
  put(&l, " ");
  put(&l, name);
  put(&l, " ");
  putNumber(&l, fd);
  put(&l, " ");
  if (detail != NULL)
    put(&l, detail);
  else
    putNumber(&l, value);
  if (fault == kFail) put(&l, " fail");
  if (fault == kShort) put(&l, " short");
  l.text[l.size++] = '\n';
  REAL(WriteFn, write);
  int saved = errno;
  (void)real_write(gLog, l.text, l.size);
  errno = saved;
}

static size_t shortened(size_t count) { return count / 2; }

static int needsMode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

static int openCommon(const char* name, int dirfd, const char* path, int flags, mode_t mode) {
  long n = number(-1, 1);
  int fault = faultOf(n, 0);
  int fd;
  if (fault == kFail) {
    errno = gCallErrno;
    fd = -1;
  } else if (dirfd == AT_FDCWD && strcmp(name, "openat") != 0) {
    REAL(OpenFn, open);
    fd = real_open(path, flags, mode);
  } else {
    REAL(OpenatFn, openat);
    fd = real_openat(dirfd, path, flags, mode);
  }
  logCall(n, name, fd, path, 0, fault);
  return fd;
}

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (needsMode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = (mode_t)va_arg(ap, int);
    va_end(ap);
  }
  return openCommon("open", AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (needsMode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = (mode_t)va_arg(ap, int);
    va_end(ap);
  }
  return openCommon("open", AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (needsMode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = (mode_t)va_arg(ap, int);
    va_end(ap);
  }
  return openCommon("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (needsMode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = (mode_t)va_arg(ap, int);
    va_end(ap);
  }
  return openCommon("openat", dirfd, path, flags, mode);
}

/* A program built with _FORTIFY_SOURCE opens through these when the
 * compiler cannot see its flags: the same opens, never with a mode. */
int __open_2(const char* path, int flags) { return openCommon("open", AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return openCommon("open", AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, const char* path, int flags) { return openCommon("openat", dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char* path, int flags) { return openCommon("openat", dirfd, path, flags, 0); }

ssize_t read(int fd, void* buffer, size_t count) {
  long n = number(fd, 0);
  int fault = faultOf(n, count > 1);
  ssize_t r = -1;
  REAL(ReadFn, read);
  if (fault == kFail)
    errno = gCallErrno;
  else
    r = real_read(fd, buffer, fault == kShort ? shortened(count) : count);
  logCall(n, "read", fd, NULL, (long long)count, fault);
  return r;
}

static ssize_t preadCommon(int fd, void* buffer, size_t count, off_t offset) {
  long n = number(fd, 0);
  int fault = faultOf(n, count > 1);
  ssize_t r = -1;
  REAL(PreadFn, pread);
  if (fault == kFail)
    errno = gCallErrno;
  else
    r = real_pread(fd, buffer, fault == kShort ? shortened(count) : count, offset);
  logCall(n, "pread", fd, NULL, (long long)count, fault);
  return r;
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  return preadCommon(fd, buffer, count, offset);
}
ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  return preadCommon(fd, buffer, count, offset);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  long n = numberWrite(fd);
  int fault = faultOf(n, count > 1);
  ssize_t r = -1;
  REAL(WriteFn, write);
  if (fault == kFail)
    errno = gCallErrno;
  else
    r = real_write(fd, buffer, fault == kShort ? shortened(count) : count);
  logCall(n, "write", fd, NULL, (long long)count, fault);
  return r;
}

static volatile int gRecursionLimit = -1; /* never reached: the stack ends first */
static int overflowStack(int depth) {
  volatile char frame[1024];
  frame[0] = (char)depth;
  if (depth == gRecursionLimit) return frame[0];
  return overflowStack(depth + 1) + frame[0];
}

/* Write call m of VARNEL_FAULT_CRASH_AT writes half of its bytes, then the
 * calling thread faults. */
static void crashIfDue(long n, int fd, const void* buffer, size_t count, off_t offset) {
  if (n == 0 || n != envNumber("VARNEL_FAULT_CRASH_AT")) return;
  REAL(PwriteFn, pwrite);
  (void)real_pwrite(fd, buffer, count / 2, offset);
  const char* how = getenv("VARNEL_FAULT_CRASH");
  if (how != NULL && strcmp(how, "abort") == 0) abort();
  if (how != NULL && strcmp(how, "overflow") == 0) (void)overflowStack(0);
  volatile int* volatile target = NULL; /* unknown to the compiler: a real store */
  *target = 1;
}

static ssize_t pwriteCommon(int fd, const void* buffer, size_t count, off_t offset) {
  long n = numberWrite(fd);
  crashIfDue(n, fd, buffer, count, offset);
  int fault = faultOf(n, count > 1);
  ssize_t r = -1;
  REAL(PwriteFn, pwrite);
  if (fault == kFail)
    errno = gCallErrno;
  else
    r = real_pwrite(fd, buffer, fault == kShort ? shortened(count) : count, offset);
  logCall(n, "pwrite", fd, NULL, (long long)count, fault);
  return r;
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  return pwriteCommon(fd, buffer, count, offset);
}
ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
  return pwriteCommon(fd, buffer, count, offset);
}

static off_t lseekCommon(int fd, off_t offset, int whence) {
  long n = number(fd, 0);
  int fault = faultOf(n, 0);
  off_t r = -1;
  REAL(LseekFn, lseek);
  if (fault == kFail)
    errno = gCallErrno;
  else
    r = real_lseek(fd, offset, whence);
  static const char* const kWhence[] = {"set", "cur", "end"};
  logCall(n, "lseek", fd, whence >= 0 && whence <= 2 ? kWhence[whence] : "other", 0, fault);
  return r;
}

off_t lseek(int fd, off_t offset, int whence) { return lseekCommon(fd, offset, whence); }
off_t lseek64(int fd, off_t offset, int whence) { return lseekCommon(fd, offset, whence); }

static int ftruncateCommon(int fd, off_t length) {
  long n = number(fd, 0);
  int fault = faultOf(n, 0);
  int r = -1;
  REAL(FtruncateFn, ftruncate);
  if (fault == kFail)
    errno = gCallErrno;
  else
    r = real_ftruncate(fd, length);
  logCall(n, "ftruncate", fd, NULL, (long long)length, fault);
  return r;
}

int ftruncate(int fd, off_t length) { return ftruncateCommon(fd, length); }
int ftruncate64(int fd, off_t length) { return ftruncateCommon(fd, length); }

/* "lock-rd", "lock-wr", "unlock" for the record locks, else the command. */
static const char* fcntlDetail(int cmd, void* arg) {
  if (cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW) {
    const struct flock* fl = (const struct flock*)arg;
    if (fl->l_type == F_UNLCK) return "unlock";
    return fl->l_type == F_RDLCK ? "lock-rd" : "lock-wr";
  }
  if (cmd == F_GETLK || cmd == F_OFD_GETLK) return "getlk";
  if (cmd == F_GETFL) return "getfl";
  if (cmd == F_SETFL) return "setfl";
  if (cmd == F_GETFD) return "getfd";
  if (cmd == F_SETFD) return "setfd";
  if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) return "dupfd";
  return "other";
}

static int fcntlCommon(int fd, int cmd, void* arg) {
  long n = number(fd, 0);
  int fault = faultOf(n, 0);
  int r = -1;
  const char* detail = fcntlDetail(cmd, arg);
  REAL(FcntlFn, fcntl);
  if (fault == kFail)
    errno = gCallErrno;
  else
    r = real_fcntl(fd, cmd, arg);
  logCall(n, "fcntl", fd, detail, 0, fault);
  return r;
}

/* Every command's argument is an int or a pointer, passed in one register. */
int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return fcntlCommon(fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return fcntlCommon(fd, cmd, arg);
}

#define STAT_BODY(call)                   \
  long n = number(fd, 0);                 \
  int fault = faultOf(n, 0);              \
  int r = -1;                             \
  if (fault == kFail)                     \
    errno = gCallErrno;                       \
  else                                    \
    r = call;                             \
  logCall(n, "fstat", fd, "-", 0, fault); \
  return r

int fstat(int fd, struct stat* st) {
  REAL(FstatFn, fstat);
  STAT_BODY(real_fstat(fd, st));
}

int fstat64(int fd, struct stat64* st) {
  REAL(Fstat64Fn, fstat64);
  STAT_BODY(real_fstat64(fd, st));
}

int __fxstat(int ver, int fd, struct stat* st) {
  REAL(FxstatFn, __fxstat);
  STAT_BODY(real___fxstat(ver, fd, st));
}

int __fxstat64(int ver, int fd, struct stat64* st) {
  REAL(Fxstat64Fn, __fxstat64);
  STAT_BODY(real___fxstat64(ver, fd, st));
}

typedef int (*StatFn)(const char*, struct stat*);
typedef int (*Stat64Fn)(const char*, struct stat64*);

static int movedName(const char* path) {
  const char* moved = getenv("VARNEL_FAULT_MOVED");
  return moved != NULL && *moved != '\0' && path != NULL && strcmp(moved, path) == 0;
}

int stat(const char* path, struct stat* st) {
  REAL(StatFn, stat);
  int r = real_stat(path, st);
  if (r == 0 && movedName(path)) st->st_ino += 1;
  return r;
}

int stat64(const char* path, struct stat64* st) {
  REAL(Stat64Fn, stat64);
  int r = real_stat64(path, st);
  if (r == 0 && movedName(path)) st->st_ino += 1;
  return r;
}

int close(int fd) {
  long n = number(fd, 0);
  int fault = faultOf(n, 0);
  REAL(CloseFn, close);
  int r = real_close(fd);
  if (fault == kFail) {
    errno = gCallErrno;
    r = -1;
  }
  logCall(n, "close", fd, "-", 0, fault);
  return r;
}

static int syncFails(void) {
  setUp();
  return gSyncFailAt > 0 && __atomic_add_fetch(&gSyncCount, 1, __ATOMIC_SEQ_CST) == gSyncFailAt;
}

/* A sync is never shortened; a failed one is not carried out. fsync and
 * fdatasync also count apart for VARNEL_FAULT_SYNC_AT. */
static int syncCommon(const char* name, SyncFn real, int fd) {
  long n = number(fd, 0);
  int fault = faultOf(n, 0);
  int r = -1;
  if (fault == kFail)
    errno = gCallErrno;
  else if (strcmp(name, "syncfs") != 0 && syncFails())
    errno = gErrno;
  else
    r = real(fd);
  logCall(n, name, fd, "-", 0, fault);
  return r;
}

int fsync(int fd) {
  REAL(SyncFn, fsync);
  return syncCommon("fsync", real_fsync, fd);
}
int fdatasync(int fd) {
  REAL(SyncFn, fdatasync);
  return syncCommon("fdatasync", real_fdatasync, fd);
}
int syncfs(int fd) {
  REAL(SyncFn, syncfs);
  return syncCommon("syncfs", real_syncfs, fd);
}

int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags) {
  long n = number(fd, 0);
  int fault = faultOf(n, 0);
  int r = -1;
  REAL(SyncRangeFn, sync_file_range);
  if (fault == kFail)
    errno = gCallErrno;
  else
    r = real_sync_file_range(fd, offset, nbytes, flags);
  logCall(n, "sync_file_range", fd, NULL, (long long)nbytes, fault);
  return r;
}

/* The three renames: numbered like an open, logged with the new name. */
static int renameCommon(const char* name, int olddir, const char* oldpath, int newdir,
                        const char* newpath, unsigned int flags) {
  long n = number(-1, 1);
  int fault = faultOf(n, 0);
  int r = -1;
  if (fault == kFail) {
    errno = gCallErrno;
  } else if (strcmp(name, "rename") == 0) {
    REAL(RenameFn, rename);
    r = real_rename(oldpath, newpath);
  } else if (strcmp(name, "renameat") == 0) {
    REAL(RenameatFn, renameat);
    r = real_renameat(olddir, oldpath, newdir, newpath);
  } else {
    REAL(Renameat2Fn, renameat2);
    r = real_renameat2(olddir, oldpath, newdir, newpath, flags);
  }
  logCall(n, name, newdir, newpath, 0, fault);
  return r;
}

int rename(const char* oldpath, const char* newpath) {
  return renameCommon("rename", AT_FDCWD, oldpath, AT_FDCWD, newpath, 0);
}
int renameat(int olddir, const char* oldpath, int newdir, const char* newpath) {
  return renameCommon("renameat", olddir, oldpath, newdir, newpath, 0);
}
int renameat2(int olddir, const char* oldpath, int newdir, const char* newpath, unsigned int flags) {
  return renameCommon("renameat2", olddir, oldpath, newdir, newpath, flags);
}
