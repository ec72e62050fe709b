#include "lib/window_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/command_errors.h"

extern char** environ;

namespace varnel::toolkit {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string absolute(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

int openConsoleFile(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
}

// The run's diagnostic is the one thing the summary takes from its
// window, and a full file system, the likeliest failure of a large plan,
// would keep it out of varnel.err: its first bytes (what the summary
// reads) are given room before the run starts, without changing the size.
constexpr off_t kDiagnosticRoom = 4096;

// FORTn names unit n's file and FOR_PRINT the console's: left over from a
// run by hand, they would send every window's lines, count or diagnostic
// to one file outside the plan, where no judgement of a window looks.
bool namesARunFile(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  if (name == "FOR_PRINT") return true;
  if (name.size() <= 4 || name.substr(0, 4) != "FORT") return false;
  return std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// In the child, between fork and exec: only calls that are safe there.
[[noreturn]] void execRun(const char* varnel, const char* directory, int in, int out, int err, int lockFd,
                          char* const* envp) {
  ::setpgid(0, 0);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Above the standard streams first, so that the dup2s below cannot close
  // one of them when the runner was started with a stream closed.
  const int lockHigh = ::fcntl(lockFd, F_DUPFD, 3);
  const int inHigh = ::fcntl(in, F_DUPFD_CLOEXEC, 3);
  const int outHigh = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
  const int errHigh = ::fcntl(err, F_DUPFD_CLOEXEC, 3);
  if (lockHigh < 0 || inHigh < 0 || outHigh < 0 || errHigh < 0 || ::dup2(inHigh, 0) < 0 ||
      ::dup2(outHigh, 1) < 0 || ::dup2(errHigh, 2) < 0)
    ::_exit(127);
  if (::chdir(directory) != 0) {
    const char* text = "varnel-tool: cannot enter the window's directory\n";
    (void)!::write(2, text, std::strlen(text));
    ::_exit(127);
  }
  char* const argv[] = {const_cast<char*>("varnel"), nullptr};
  ::execve(varnel, argv, envp);
  const char* text = "varnel-tool: cannot start varnel: ";
  const char* why = std::strerror(errno);
  (void)!::write(2, text, std::strlen(text));
  (void)!::write(2, why, std::strlen(why));
  (void)!::write(2, "\n", 1);
  ::_exit(127);
}

}  // namespace

std::string findVarnel() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string beside;
  if (n > 0) {
    std::string path(self, static_cast<std::size_t>(n));
    beside = path.substr(0, path.rfind('/') + 1) + "varnel";
    if (isExecutableFile(beside)) return beside;
  }
  const char* searchPath = std::getenv("PATH");
  std::string_view rest = searchPath != nullptr ? searchPath : "";
  while (searchPath != nullptr) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/varnel";
    if (isExecutableFile(candidate)) return absolute(candidate);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  throw DataError("varnel", -1,
                  "no such program beside varnel-tool" + (beside.empty() ? "" : " (" + beside + ")") +
                      " nor on PATH");
}

RunEnvironment windowRunEnvironment() {
  RunEnvironment env;
  bool bufferSet = false;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.substr(0, 19) == "VARNEL_NO_PROGRESS=" || namesARunFile(entry)) continue;
    if (entry.substr(0, 14) == "VARNEL_BUFFER=") bufferSet = true;
    env.entries.emplace_back(entry);
  }
  env.entries.emplace_back("VARNEL_NO_PROGRESS=1");
  if (!bufferSet) env.entries.emplace_back("VARNEL_BUFFER=4M");
  for (std::string& entry : env.entries) env.pointers.push_back(entry.data());
  env.pointers.push_back(nullptr);
  return env;
}

StartedRun startWindowRun(const std::string& varnel, const std::string& windowDirectory, int lockFd,
                          const RunEnvironment& environment) {
  StartedRun started;
  const std::string outPath = windowDirectory + "/" + kWindowOutName;
  const std::string errPath = windowDirectory + "/" + kWindowErrName;
  int fds[3] = {-1, -1, -1};
  const std::string names[3] = {"/dev/null", outPath, errPath};
  for (int i = 0; i < 3; ++i) {
    fds[i] = i == 0 ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : openConsoleFile(names[i]);
    if (fds[i] >= 0) continue;
    started.reason = names[i] + ": cannot open: " + std::strerror(errno);
    for (int j = 0; j < i; ++j) ::close(fds[j]);
    return started;
  }
  const int in = fds[0], out = fds[1], err = fds[2];
  // A file system that has no room left fails the run at its first line
  // and keeps its diagnostic too; one that cannot make room (EOPNOTSUPP)
  // runs it without.
  if (::fallocate(err, FALLOC_FL_KEEP_SIZE, 0, kDiagnosticRoom) != 0 && (errno == ENOSPC || errno == EDQUOT)) {
    started.reason = errPath + ": no room for the run's diagnostic: " + std::strerror(errno) + "; not run";
    for (const int fd : fds) ::close(fd);
    return started;
  }
  const pid_t pid = ::fork();
  if (pid == 0)
    execRun(varnel.c_str(), windowDirectory.c_str(), in, out, err, lockFd, environment.pointers.data());
  const int forkErrno = errno;
  ::close(in);
  ::close(out);
  ::close(err);
  if (pid < 0) {
    started.reason = std::string("cannot start a process: ") + std::strerror(forkErrno);
    started.mayRetry = forkErrno == EAGAIN;
    return started;
  }
  // In both processes, whichever gets there first: a key struck at the
  // terminal right after the fork then reaches the run once, through the
  // runner.
  ::setpgid(pid, pid);
  started.pid = pid;
  return started;
}

void releaseDiagnosticRoom(const std::string& windowDirectory) {
  const std::string path = windowDirectory + "/" + kWindowErrName;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < kDiagnosticRoom)
    (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, st.st_size, kDiagnosticRoom - st.st_size);
  ::close(fd);
}

}  // namespace varnel::toolkit
