/*
 * Moves n bytes between a buffer and a descriptor, stopping early only at an error or, for a read,
 * at the end of the file. TransferResult.bytes grows with each call and serves as buffer index,
 * amount done and shift of the file offset, so a short count resumes where it ended.
 */
#include "runtime/file_io.h"

#include <unistd.h>

#include <cerrno>

namespace varnel {

TransferResult readFully(int fd, bool seekable, std::int64_t offset, void* buffer, std::size_t n) {
  TransferResult r;
  auto* p = static_cast<unsigned char*>(buffer);
  while (r.bytes < n) {
    // With n 10 and a first call that gives 6, the next asks for 4 bytes at offset + 6.
    ssize_t got = seekable ? ::pread(fd, p + r.bytes, n - r.bytes,
                                     static_cast<off_t>(offset + static_cast<std::int64_t>(r.bytes)))
                           : ::read(fd, p + r.bytes, n - r.bytes);
    if (got < 0) {
      if (errno == EINTR) continue;
      r.error = errno;
      return r;
    }
    // End of file leaves error at 0, so a caller tells it from success by bytes being less than n.
    if (got == 0) return r;
    r.bytes += static_cast<std::size_t>(got);
  }
  return r;
}

TransferResult writeFully(int fd, bool seekable, std::int64_t offset, const void* buffer,
                          std::size_t n) {
  TransferResult r;
  const auto* p = static_cast<const unsigned char*>(buffer);
  while (r.bytes < n) {
    ssize_t put = seekable ? ::pwrite(fd, p + r.bytes, n - r.bytes,
                                      static_cast<off_t>(offset + static_cast<std::int64_t>(r.bytes)))
                           : ::write(fd, p + r.bytes, n - r.bytes);
    if (put < 0) {
      if (errno == EINTR) continue;
      r.error = errno;
      return r;
    }
    if (put == 0) {
      r.error = ENOSPC;  // a write that moves nothing would loop for ever
      return r;
    }
    r.bytes += static_cast<std::size_t>(put);
  }
  return r;
}

}  // namespace varnel
