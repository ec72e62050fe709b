// Transfers on a descriptor that retry EINTR and short counts: the one read
// loop and the one write loop of the process. A non-seekable descriptor is
// read or written where it stands and the offset is ignored.
// Async-signal-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varnel {

struct TransferResult {
  std::size_t bytes = 0;  // bytes moved before the end of file or the error
  int error = 0;          // errno of a failing call, 0 otherwise
};

TransferResult readFully(int fd, bool seekable, std::int64_t offset, void* buffer, std::size_t n);

// A write call that moves nothing fails with ENOSPC; errno keeps the value
// it had before that call.
TransferResult writeFully(int fd, bool seekable, std::int64_t offset, const void* buffer,
                          std::size_t n);

// Text where the descriptor stands: standard streams and console units.
inline TransferResult writeFully(int fd, std::string_view text) {
  return writeFully(fd, false, 0, text.data(), text.size());
}

}  // namespace varnel
