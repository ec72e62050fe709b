/* Records what a process does to its regular files, preloaded into the
 * program under test (LD_PRELOAD) and never linked into it: every write with
 * its bytes, file and offset, every truncate, data sync, rename and unlink,
 * in the order the calls complete. A test rebuilds from the log every state
 * of the files that a crash at any moment could leave on the disk
 * (support/crash_states.h reads the log).
 *
 * Environment:
 *   VARNEL_CRASH_LOG=path  the log, appended to (the test creates it empty).
 *
 * The log is written as the calls return, one write per event: the run ends
 * with _exit, a signal handler writes held records, and the buffered mode's
 * second thread writes blocks of its own, so nothing may wait for an exit
 * hook and nothing may allocate or lock. Every real function is looked up in
 * the constructor, because dlsym may allocate and must not be reached first
 * from a signal handler. Helper calls go straight to the kernel so that they
 * never come back through these wrappers.
 *
 * Files are named by device and inode, not by descriptor or path: a
 * temporary file keeps its identity through the rename that gives it its
 * final name, and descriptors made by dup or by the C library's own open
 * (mkostemp) need no bookkeeping here.
 *
 * Event layout, host order (x86-64, little-endian), 88 bytes then the two
 * names and the data:
 *   u32 magic 0x31524356 ("VCR1"), u32 kind (1 write, 2 truncate, 3 sync,
 *   4 rename, 5 unlink, 6 sync of every file, 7 link), u64 sequence,
 *   i32 pid, i32 thread, u64 dev, u64 ino (the file; for a rename, unlink
 *   or link the directory of the new name; for a sync the file or
 *   directory synced), u64 dev2, u64 ino2 (a rename or link: the file it
 *   names), i64 offset (a write), i64 length (a write:
 *   its bytes; a truncate: the new size), u32 is-directory (a sync),
 *   u32 name bytes, u32 second name bytes, u32 zero.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum { kWrite = 1, kTruncate = 2, kSync = 3, kRename = 4, kUnlink = 5, kSyncAll = 6, kLink = 7 };

typedef struct {
  uint32_t magic;
  uint32_t kind;
  uint64_t sequence;
  int32_t pid;
  int32_t thread;
  uint64_t dev, ino;
  uint64_t dev2, ino2;
  int64_t offset;
  int64_t length;
  uint32_t isDirectory;
  uint32_t nameBytes;
  uint32_t name2Bytes;
  uint32_t zero;
} Event;

_Static_assert(sizeof(Event) == 88, "the log's event header is 88 bytes");

static int gLog = -1;
static uint64_t gSequence;

typedef ssize_t (*WriteFn)(int, const void*, size_t);
typedef ssize_t (*PwriteFn)(int, const void*, size_t, off_t);
typedef ssize_t (*WritevFn)(int, const struct iovec*, int);
typedef ssize_t (*PwritevFn)(int, const struct iovec*, int, off_t);
typedef ssize_t (*Pwritev2Fn)(int, const struct iovec*, int, off_t, int);
typedef int (*FtruncateFn)(int, off_t);
typedef int (*TruncateFn)(const char*, off_t);
typedef int (*SyncFn)(int);
typedef void (*SyncAllFn)(void);
typedef int (*RenameFn)(const char*, const char*);
typedef int (*RenameatFn)(int, const char*, int, const char*);
typedef int (*Renameat2Fn)(int, const char*, int, const char*, unsigned);
typedef int (*UnlinkFn)(const char*);
typedef int (*UnlinkatFn)(int, const char*, int);
typedef int (*LinkFn)(const char*, const char*);
typedef int (*LinkatFn)(int, const char*, int, const char*, int);

static WriteFn real_write;
static PwriteFn real_pwrite, real_pwrite64;
static WritevFn real_writev;
static PwritevFn real_pwritev, real_pwritev64;
static Pwritev2Fn real_pwritev2, real_pwritev64v2;
static FtruncateFn real_ftruncate, real_ftruncate64;
static TruncateFn real_truncate, real_truncate64;
static SyncFn real_fsync, real_fdatasync, real_syncfs;
static SyncAllFn real_sync;
static RenameFn real_rename;
static RenameatFn real_renameat;
static Renameat2Fn real_renameat2;
static UnlinkFn real_unlink;
static UnlinkatFn real_unlinkat;
static LinkFn real_link;
static LinkatFn real_linkat;

/* dlsym hands out an object pointer; copying its bytes is the conversion
 * that ISO C leaves to POSIX. */
static void lookUp(void* out, const char* name) {
  void* p = dlsym(RTLD_NEXT, name);
  memcpy(out, &p, sizeof p);
}

static void lookUpAll(void) {
  lookUp(&real_write, "write");
  lookUp(&real_pwrite, "pwrite");
  lookUp(&real_pwrite64, "pwrite64");
  lookUp(&real_writev, "writev");
  lookUp(&real_pwritev, "pwritev");
  lookUp(&real_pwritev64, "pwritev64");
  lookUp(&real_pwritev2, "pwritev2");
  lookUp(&real_pwritev64v2, "pwritev64v2");
  lookUp(&real_ftruncate, "ftruncate");
  lookUp(&real_ftruncate64, "ftruncate64");
  lookUp(&real_truncate, "truncate");
  lookUp(&real_truncate64, "truncate64");
  lookUp(&real_fsync, "fsync");
  lookUp(&real_fdatasync, "fdatasync");
  lookUp(&real_syncfs, "syncfs");
  lookUp(&real_sync, "sync");
  lookUp(&real_rename, "rename");
  lookUp(&real_renameat, "renameat");
  lookUp(&real_renameat2, "renameat2");
  lookUp(&real_unlink, "unlink");
  lookUp(&real_unlinkat, "unlinkat");
  lookUp(&real_link, "link");
  lookUp(&real_linkat, "linkat");
}

/* A library initialised before this one may write before the constructor
 * has run. */
#define REAL(name) (real_##name != NULL ? real_##name : (lookUpAll(), real_##name))

__attribute__((constructor)) static void recorderConstructor(void) {
  lookUpAll();
  const char* path = getenv("VARNEL_CRASH_LOG");
  if (path == NULL || *path == '\0') return;
  int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  /* Out of the way of the descriptors the program is given. */
  gLog = (int)syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 900);
  syscall(SYS_close, fd);
}

/* The identity of a descriptor's file; false when it is not a regular file
 * (or a directory, where `directoryToo`), or is the log itself. */
static int identify(int fd, int directoryToo, struct stat* st) {
  if (gLog < 0 || fd == gLog) return 0;
  if (syscall(SYS_fstat, fd, st) != 0) return 0;
  return S_ISREG(st->st_mode) || (directoryToo && S_ISDIR(st->st_mode));
}

static void emit(Event* e, const char* name, const char* name2, const struct iovec* data, int dataCount,
                 size_t dataBytes) {
  e->magic = 0x31524356u;
  e->sequence = __atomic_fetch_add(&gSequence, 1, __ATOMIC_SEQ_CST);
  e->pid = (int32_t)syscall(SYS_getpid);
  e->thread = (int32_t)syscall(SYS_gettid);
  e->nameBytes = name ? (uint32_t)strlen(name) : 0;
  e->name2Bytes = name2 ? (uint32_t)strlen(name2) : 0;
  struct iovec parts[3 + 64];
  int n = 0;
  parts[n].iov_base = e;
  parts[n++].iov_len = sizeof *e;
  if (e->nameBytes > 0) {
    parts[n].iov_base = (void*)name;
    parts[n++].iov_len = e->nameBytes;
  }
  if (e->name2Bytes > 0) {
    parts[n].iov_base = (void*)name2;
    parts[n++].iov_len = e->name2Bytes;
  }
  size_t left = dataBytes;
  for (int i = 0; i < dataCount && left > 0; ++i) {
    const size_t take = data[i].iov_len < left ? data[i].iov_len : left;
    if (take == 0) continue;
    parts[n].iov_base = data[i].iov_base;
    parts[n++].iov_len = take;
    left -= take;
  }
  const int saved = errno;
  /* One append per event: events of two threads never interleave. */
  (void)syscall(SYS_writev, gLog, parts, n);
  errno = saved;
}

static void fileEvent(Event* e, const struct stat* st) {
  memset(e, 0, sizeof *e);
  e->dev = (uint64_t)st->st_dev;
  e->ino = (uint64_t)st->st_ino;
}

/* `count` bytes of `data` went to `fd` at `offset`; when the descriptor
 * syncs every write, the sync follows. Large gathers are split into several
 * writes, which a crash may tear apart anyway. */
static void recordWrite(int fd, const struct iovec* data, int dataCount, size_t count, int64_t offset) {
  struct stat st;
  if (count == 0 || !identify(fd, 0, &st)) return;
  while (dataCount > 0 && count > 0) {
    const int take = dataCount < 64 ? dataCount : 64;
    size_t bytes = 0;
    for (int i = 0; i < take; ++i) bytes += data[i].iov_len;
    if (bytes > count) bytes = count;
    Event e;
    fileEvent(&e, &st);
    e.kind = kWrite;
    e.offset = offset;
    e.length = (int64_t)bytes;
    emit(&e, NULL, NULL, data, take, bytes);
    offset += (int64_t)bytes;
    count -= bytes;
    data += take;
    dataCount -= take;
  }
  const long flags = syscall(SYS_fcntl, fd, F_GETFL);
  if (flags >= 0 && (flags & O_DSYNC) != 0) {
    Event e;
    fileEvent(&e, &st);
    e.kind = kSync;
    emit(&e, NULL, NULL, NULL, 0, 0);
  }
}

/* A write at the descriptor's position: it ends where the position is now. */
static void recordStreamWrite(int fd, const struct iovec* data, int dataCount, ssize_t r) {
  if (r <= 0 || gLog < 0) return;
  const long end = syscall(SYS_lseek, fd, 0, SEEK_CUR);
  if (end < 0) return;
  recordWrite(fd, data, dataCount, (size_t)r, (int64_t)end - (int64_t)r);
}

static void recordTruncate(int fd, const char* path, off_t length) {
  struct stat st;
  if (path != NULL) {
    if (gLog < 0 || syscall(SYS_newfstatat, AT_FDCWD, path, &st, 0) != 0 || !S_ISREG(st.st_mode)) return;
  } else if (!identify(fd, 0, &st)) {
    return;
  }
  Event e;
  fileEvent(&e, &st);
  e.kind = kTruncate;
  e.length = (int64_t)length;
  emit(&e, NULL, NULL, NULL, 0, 0);
}

static void recordSync(int fd) {
  struct stat st;
  if (!identify(fd, 1, &st)) return;
  Event e;
  fileEvent(&e, &st);
  e.kind = kSync;
  e.isDirectory = S_ISDIR(st.st_mode) ? 1u : 0u;
  emit(&e, NULL, NULL, NULL, 0, 0);
}

/* `path` made absolute against `dirfd`, in `out`; false when it does not fit. */
static int absolute(int dirfd, const char* path, char* out) {
  size_t n = 0;
  if (path[0] != '/') {
    if (dirfd == AT_FDCWD) {
      if (syscall(SYS_getcwd, out, PATH_MAX) < 0) return 0;
      n = strlen(out);
    } else {
      char link[64] = "/proc/self/fd/";
      int at = (int)strlen(link);
      char digits[16];
      int k = 0;
      unsigned v = (unsigned)dirfd;
      do {
        digits[k++] = (char)('0' + v % 10);
        v /= 10;
      } while (v != 0);
      while (k > 0) link[at++] = digits[--k];
      link[at] = '\0';
      const long got = syscall(SYS_readlink, link, out, PATH_MAX - 1);
      if (got < 0) return 0;
      n = (size_t)got;
    }
    if (n + 1 >= PATH_MAX) return 0;
    if (n == 0 || out[n - 1] != '/') out[n++] = '/';
  }
  const size_t p = strlen(path);
  if (n + p >= PATH_MAX) return 0;
  memcpy(out + n, path, p + 1);
  return 1;
}

/* The directory holding `path` (absolute). */
static int parentOf(const char* path, struct stat* st) {
  char dir[PATH_MAX];
  const char* slash = strrchr(path, '/');
  size_t n = slash == NULL || slash == path ? 1 : (size_t)(slash - path);
  memcpy(dir, slash == NULL ? "/" : path, n);
  dir[n] = '\0';
  return syscall(SYS_newfstatat, AT_FDCWD, dir, st, 0) == 0;
}

typedef struct {
  int known;
  char from[PATH_MAX], to[PATH_MAX];
  struct stat moved;
} RenameNote;

static void noteRename(RenameNote* r, int fromDir, const char* from, int toDir, const char* to) {
  r->known = gLog >= 0 && absolute(fromDir, from, r->from) && absolute(toDir, to, r->to) &&
             syscall(SYS_newfstatat, AT_FDCWD, r->from, &r->moved, AT_SYMLINK_NOFOLLOW) == 0;
}

static void recordRename(const RenameNote* r, int kind) {
  struct stat dir;
  if (!r->known || !parentOf(r->to, &dir)) return;
  Event e;
  fileEvent(&e, &dir);
  e.kind = (uint32_t)kind;
  e.dev2 = (uint64_t)r->moved.st_dev;
  e.ino2 = (uint64_t)r->moved.st_ino;
  emit(&e, r->from, r->to, NULL, 0, 0);
}

static void recordUnlink(int dirfd, const char* path) {
  char full[PATH_MAX];
  struct stat dir;
  if (gLog < 0 || !absolute(dirfd, path, full) || !parentOf(full, &dir)) return;
  Event e;
  fileEvent(&e, &dir);
  e.kind = kUnlink;
  emit(&e, full, NULL, NULL, 0, 0);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  const ssize_t r = REAL(write)(fd, buffer, count);
  const int saved = errno;
  const struct iovec one = {(void*)buffer, count};
  recordStreamWrite(fd, &one, 1, r);
  errno = saved;
  return r;
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  const ssize_t r = REAL(writev)(fd, iov, count);
  const int saved = errno;
  recordStreamWrite(fd, iov, count, r);
  errno = saved;
  return r;
}

#define POSITIONED(call, iov, count, offset)                              \
  const ssize_t r = call;                                               \
  const int saved = errno;                                              \
  if (r > 0) recordWrite(fd, iov, count, (size_t)r, (int64_t)(offset)); \
  errno = saved;                                                        \
  return r

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  const struct iovec one = {(void*)buffer, count};
  POSITIONED(REAL(pwrite)(fd, buffer, count, offset), &one, 1, offset);
}
ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
  const struct iovec one = {(void*)buffer, count};
  POSITIONED(REAL(pwrite64)(fd, buffer, count, offset), &one, 1, offset);
}
ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  POSITIONED(REAL(pwritev)(fd, iov, count, offset), iov, count, offset);
}
ssize_t pwritev64(int fd, const struct iovec* iov, int count, off_t offset) {
  POSITIONED(REAL(pwritev64)(fd, iov, count, offset), iov, count, offset);
}

/* Offset -1 writes at the descriptor's position, as write does; the
 * per-call sync flags sync this write. */
static void recordWrite2(int fd, const struct iovec* iov, int count, off_t offset, int flags, ssize_t r) {
  if (offset == -1)
    recordStreamWrite(fd, iov, count, r);
  else if (r > 0)
    recordWrite(fd, iov, count, (size_t)r, (int64_t)offset);
  if (r > 0 && (flags & (RWF_DSYNC | RWF_SYNC)) != 0) recordSync(fd);
}
ssize_t pwritev2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
  const ssize_t r = REAL(pwritev2)(fd, iov, count, offset, flags);
  const int saved = errno;
  recordWrite2(fd, iov, count, offset, flags, r);
  errno = saved;
  return r;
}
ssize_t pwritev64v2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
  const ssize_t r = REAL(pwritev64v2)(fd, iov, count, offset, flags);
  const int saved = errno;
  recordWrite2(fd, iov, count, offset, flags, r);
  errno = saved;
  return r;
}

#define RESULT(call, record) \
  const int r = call;        \
  const int saved = errno;   \
  if (r == 0) record;        \
  errno = saved;             \
  return r

int ftruncate(int fd, off_t length) { RESULT(REAL(ftruncate)(fd, length), recordTruncate(fd, NULL, length)); }
int ftruncate64(int fd, off_t length) { RESULT(REAL(ftruncate64)(fd, length), recordTruncate(fd, NULL, length)); }
int truncate(const char* path, off_t length) {
  RESULT(REAL(truncate)(path, length), recordTruncate(-1, path, length));
}
int truncate64(const char* path, off_t length) {
  RESULT(REAL(truncate64)(path, length), recordTruncate(-1, path, length));
}

int fsync(int fd) { RESULT(REAL(fsync)(fd), recordSync(fd)); }
int fdatasync(int fd) { RESULT(REAL(fdatasync)(fd), recordSync(fd)); }

static void recordSyncAll(void) {
  if (gLog < 0) return;
  Event e;
  memset(&e, 0, sizeof e);
  e.kind = kSyncAll;
  emit(&e, NULL, NULL, NULL, 0, 0);
}
int syncfs(int fd) { RESULT(REAL(syncfs)(fd), recordSyncAll()); }
void sync(void) {
  REAL(sync)();
  recordSyncAll();
}

/* A rename whose source cannot be looked at first is not recorded; the
 * test's replay of the whole log then misses the file it moved. */
int rename(const char* from, const char* to) {
  RenameNote note;
  noteRename(&note, AT_FDCWD, from, AT_FDCWD, to);
  RESULT(REAL(rename)(from, to), recordRename(&note, kRename));
}
int renameat(int fromDir, const char* from, int toDir, const char* to) {
  RenameNote note;
  noteRename(&note, fromDir, from, toDir, to);
  RESULT(REAL(renameat)(fromDir, from, toDir, to), recordRename(&note, kRename));
}
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  RenameNote note;
  noteRename(&note, fromDir, from, toDir, to);
  RESULT(REAL(renameat2)(fromDir, from, toDir, to, flags), recordRename(&note, kRename));
}

/* A second name: the way to create a file without replacing one where the
 * file system cannot rename without replacing. */
int link(const char* from, const char* to) {
  RenameNote note;
  noteRename(&note, AT_FDCWD, from, AT_FDCWD, to);
  RESULT(REAL(link)(from, to), recordRename(&note, kLink));
}
int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  RenameNote note;
  noteRename(&note, fromDir, from, toDir, to);
  RESULT(REAL(linkat)(fromDir, from, toDir, to, flags), recordRename(&note, kLink));
}

int unlink(const char* path) { RESULT(REAL(unlink)(path), recordUnlink(AT_FDCWD, path)); }
int unlinkat(int dirfd, const char* path, int flags) {
  RESULT(REAL(unlinkat)(dirfd, path, flags), recordUnlink(dirfd, path));
}
