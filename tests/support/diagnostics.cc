/*
 * Builds the diagnostic text a test expects and holds a file lock from a second process. The
 * one-unit overload and the full line both go through the vector overload, so the placeholder
 * rules stand in one place.
 */
#include "support/diagnostics.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/messages.h"

namespace varnel::testing {

std::string diagnosticText(int number, const std::vector<int>& units, const std::string& file) {
  const DiagnosticMessage* m = findMessage(number);
  std::string text;
  std::size_t next = 0;
  // A number without a table entry gives "?". Each %d takes the next unit and the last one
  // repeats: units 11, 12 in a text with three %d give 11, 12, 12. An empty list makes at() throw
  // at the first %d.
  for (const char* p = m ? m->text : "?"; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 'd') {
      text += std::to_string(units.at(next));
      if (next + 1 < units.size()) ++next;
      ++p;
    } else if (p[0] == '%' && p[1] == 's') {
      text += file;
      ++p;
    } else {
      text += *p;
    }
  }
  return text;
}

std::string diagnosticText(int number, int unit, const std::string& file) {
  return diagnosticText(number, std::vector<int>{unit}, file);
}

std::string diagnosticLine(int number, int unit, const std::string& file) {
  return "varnel: severe (" + std::to_string(number) + "): " + diagnosticText(number, unit, file) + "\n";
}

LockHolder::LockHolder(const std::string& path, short type, off_t start, off_t len) {
  int ready[2];
  if (::pipe(ready) != 0) return;
  pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), type == F_WRLCK ? O_RDWR : O_RDONLY);
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    char ok = ::fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
    (void)::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  // Stays 0 when the pipe ends without a byte, which counts as no lock.
  char ok = 0;
  (void)::read(ready[0], &ok, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  if (ok != 'y') {
    this->~LockHolder();
    pid = -1;
  }
}

LockHolder::~LockHolder() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace varnel::testing
