/*
 * Opens files for positioned reads, buffers those reads in blocks, replaces whole files through a
 * temporary one, and asks whether another process has a file locked. A BlockReader refers to its
 * ReadOnlyFile, which must outlive it, and gets its bytes through readAt. replaceFile depends on
 * the order write, flush, close, rename, with TemporaryFile clearing up when a step throws.
 */
#include "lib/companion_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/companion_errors.h"

namespace varnel::toolkit {
namespace {

std::string systemText(int err) { return std::strerror(err); }

// The two members are given up separately: fd is set to -1 before the explicit close and path is
// cleared after the rename, so the destructor undoes just what is still pending when a step
// throws.
struct TemporaryFile {
  std::string path;
  int fd = -1;
  ~TemporaryFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

ReadOnlyFile::ReadOnlyFile(const std::string& name) : path(name) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting; the flag is cleared once
  // the file is known to be regular.
  fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw DataError(path, -1, "cannot open: " + systemText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may change errno, so it is saved first. The destructor does not run for a constructor
    // that throws, so the failing branches close fd themselves.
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
  auto* p = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  // pread may deliver less than asked, so the loop goes on until n bytes or the end of the file:
  // 40 bytes at offset 80 of a 100-byte file give 20.
  while (done < n) {
    const ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw DataError(path, offset + static_cast<std::int64_t>(done), "read failed: " + systemText(errno));
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

BlockReader::BlockReader(const ReadOnlyFile& f, std::size_t blockBytes) : file(f), block(blockBytes, '\0') {}

std::string_view BlockReader::at(std::int64_t offset, std::size_t n) {
  const std::int64_t end = offset + static_cast<std::int64_t>(n);
  // A request not wholly inside the block refills it from that request's own offset, so a record
  // is not split: with 1048576-byte blocks and 40-byte records, the record at 1048560 would end at
  // 1048600 and is read again from 1048560.
  if (offset < blockStart || end > blockStart + static_cast<std::int64_t>(blockLength)) {
    if (n > block.size()) block.resize(n);
    blockStart = offset;
    blockLength = file.readAt(offset, block.data(), block.size());
  }
  const auto from = static_cast<std::size_t>(offset - blockStart);
  if (from >= blockLength) return {};
  return std::string_view(block).substr(from, std::min(n, blockLength - from));
}

void replaceFile(const std::string& path, std::string_view bytes) {
  std::string target = path;
  struct stat st {};
  bool existed = ::lstat(path.c_str(), &st) == 0;
  if (existed && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
      throw DataError(path, -1, "cannot follow the symbolic link: " + systemText(errno));
    target = resolved;
    existed = ::stat(target.c_str(), &st) == 0;
  }
  if (existed && !S_ISREG(st.st_mode)) throw DataError(path, -1, "not a regular file");

  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

  TemporaryFile tmp;
  std::string pattern = dir + "/." + base + ".XXXXXX";
  tmp.fd = ::mkstemp(pattern.data());
  if (tmp.fd < 0)
    throw DataError(path, -1, "cannot create a temporary file in " + dir + ": " + systemText(errno));
  tmp.path = pattern;
  auto fail = [&](const std::string& what) { throw DataError(path, -1, what + ": " + systemText(errno)); };

  const mode_t mode = existed ? (st.st_mode & 07777) : (0666 & ~currentUmask());
  if (::fchmod(tmp.fd, mode) != 0) fail("cannot set the permission bits of " + tmp.path);
  // Only root can give a file away; anyone else keeps the file as theirs.
  if (existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
    if (::fchown(tmp.fd, st.st_uid, st.st_gid) != 0 && errno != EPERM)
      fail("cannot set the owner of " + tmp.path);

  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(tmp.fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail("cannot write " + tmp.path);
    }
    done += static_cast<std::size_t>(w);
  }
  // The data must be on disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (::fsync(tmp.fd) != 0) fail("cannot flush " + tmp.path);
  const int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) fail("cannot close " + tmp.path);
  if (::rename(tmp.path.c_str(), target.c_str()) != 0) fail("cannot rename " + tmp.path);
  tmp.path.clear();
  // The rename itself reaches the disk with the directory.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// A write lock is the probe because it conflicts with read and write locks alike; F_GETLK asks
// about it without taking it. Closing a descriptor of a file drops the calling process's own fcntl
// locks on that file, so this must not be called while this process holds one on path.
void refuseIfLocked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  const int r = ::fcntl(fd, F_GETLK, &fl);
  ::close(fd);
  if (r == 0 && fl.l_type != F_UNLCK)
    throw DataError(path, -1,
                    "locked by process " + std::to_string(fl.l_pid) +
                        " (a varnel run holds its files until it ends); nothing changed");
}

}  // namespace varnel::toolkit
