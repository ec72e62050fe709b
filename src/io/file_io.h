// Positioned transfers that retry EINTR and short counts. A non-seekable
// descriptor is read or written where it stands and the offset is ignored.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel {

struct TransferResult {
  std::size_t bytes = 0;  // bytes moved before the end of file or the error
  int error = 0;          // errno of a failing call, 0 otherwise
};

TransferResult readFully(int fd, bool seekable, std::int64_t offset, void* buffer, std::size_t n);
TransferResult writeFully(int fd, bool seekable, std::int64_t offset, const void* buffer,
                          std::size_t n);

}  // namespace varnel
