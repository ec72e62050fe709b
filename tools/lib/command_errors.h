// The two ways a varnel-tool command fails: a bad command line (status 2) and
// a file whose content or access stops the command (status 1).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace varnel::toolkit {

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// what() reads "FILE: offset N: what was found", or "FILE: what" when no
// offset applies (offset < 0), e.g. a file that cannot be opened.
struct DataError : std::runtime_error {
  DataError(const std::string& path, std::int64_t at, const std::string& what)
      : std::runtime_error(at >= 0 ? path + ": offset " + std::to_string(at) + ": " + what
                                   : path + ": " + what),
        file(path),
        offset(at) {}
  std::string file;
  std::int64_t offset;
};

}  // namespace varnel::toolkit
