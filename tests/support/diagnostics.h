// What the tests expect on standard error, built from the run's own message
// table so that the texts are written down once; and a lock held by another
// process, which the run's own locks never conflict with.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace varnel::testing {

// The message's text with its unit and file filled in.
std::string diagnosticText(int number, int unit, const std::string& file);
// For a message naming several units: they fill its "%d"s in order.
std::string diagnosticText(int number, const std::vector<int>& units, const std::string& file);

// "varnel: severe (N): " + diagnosticText + "\n".
std::string diagnosticLine(int number, int unit, const std::string& file);

// Holds an fcntl lock of `type` (F_RDLCK or F_WRLCK) on `len` bytes from
// `start` of `path` in a child process until destroyed. pid is -1 when the
// lock could not be taken.
struct LockHolder {
  pid_t pid = -1;
  LockHolder(const std::string& path, short type, off_t start, off_t len);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
};

}  // namespace varnel::testing
