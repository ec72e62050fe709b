// The locks by which runs and varnel-tool commands keep off each other's
// files: locks of the open file description on fixed bytes of the file. No
// close of another descriptor of the file drops them, as it would drop a
// process's record locks; they conflict with the locks of other
// descriptions, this process's own too, and with record locks of other
// programs on the same bytes. Async-signal-safe.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>

namespace varnel {

// Shared: byte 1, which any number of readers of a source list may hold.
// Exclusive: bytes 1 to 4, which one writer of a line file or control file
// holds.
enum class FileLockRange { Shared, Exclusive };

inline struct flock fileLockOn(FileLockRange range, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 1;
  fl.l_len = range == FileLockRange::Shared ? 1 : 4;
  fl.l_pid = 0;
  return fl;
}

// Takes (F_RDLCK, F_WRLCK) or releases (F_UNLCK) the lock without waiting.
inline bool setFileLock(int fd, FileLockRange range, short type) {
  struct flock fl = fileLockOn(range, type);
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// A lock taken on a file that was replaced by a rename (or removed) while it
// was being opened guards nothing: the name reaches another file now, and
// what goes through the descriptor nobody reads again. A file without a
// name that the name still reaches (a descriptor's link under /proc) is no
// such case: no other process can open it by a name.
inline bool nameReachesFile(const char* name, std::uint64_t device, std::uint64_t inode) {
  struct stat named {};
  return ::stat(name, &named) == 0 && static_cast<std::uint64_t>(named.st_dev) == device &&
         static_cast<std::uint64_t>(named.st_ino) == inode;
}

// Opens of a name that keeps being replaced before its lock, taken as a
// lock conflict: each time some other process had the file to itself.
inline constexpr int kLockAttempts = 5;

}  // namespace varnel
