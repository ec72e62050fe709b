/*
 * Starts child processes for the tests, gathers what they write and how they end, and supplies
 * scratch directories, file helpers and lock checks. Programs, forked bodies and the lock-holding
 * child share startChild, which prepares pipes and terminal before the fork and hands the reading
 * ends back. For programs and bodies, finish then drains those ends on a second thread while the
 * caller's callback runs, and reaps the child last. Failures in the parent are thrown as
 * std::runtime_error; setup failures in the child end it with status 127.
 */
#include "support/run_harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace varnel::testing {
namespace {

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A variable set to the empty string counts as not set.
std::string requiredEnv(const char* name) {
  std::string v = envOrEmpty(name);
  if (v.empty()) throw std::runtime_error(std::string(name) + " is not set (run the tests through ctest)");
  return v;
}

// The text comes from errno, so this must directly follow the failing call.
[[noreturn]] void systemFailure(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Sole owner of a descriptor. It can be moved but not copied, so no descriptor is closed twice; -1
// means it owns none.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Reads every stream until each reaches end of file (a terminal whose other
// side is closed reports EIO instead); kills the child once the deadline passes.
void collect(std::vector<std::pair<int, std::string*>> streams, pid_t pid,
             std::chrono::steady_clock::time_point deadline, bool* timedOut) {
  // Entry i of fds belongs to entry i of streams. Finished entries stay in place so that the
  // indices keep matching.
  std::vector<pollfd> fds;
  for (const auto& [fd, sink] : streams) fds.push_back({fd, POLLIN, 0});
  char buffer[65536];
  std::size_t open = fds.size();
  while (open > 0) {
    // After the kill the wait has no limit: reading goes on until the last holder of the write
    // ends is gone, so output written before the kill is kept.
    int waitMs = -1;
    if (!*timedOut) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Whole milliseconds, never negative: 0.4 ms left becomes 0, and poll then returns at once
      // instead of waiting for ever as it would for a negative value.
      waitMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int ready = ::poll(fds.data(), fds.size(), waitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) {
      ::kill(pid, SIGKILL);
      *timedOut = true;
      continue;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // End of file and a terminal's EIO both finish the stream. poll skips a negative descriptor,
      // and the count of open streams falls by one.
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
      } else {
        streams[i].second->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
}

// A started child and the test process's ends of its streams.
struct Started {
  pid_t pid = -1;
  Fd out, err, terminal;
};

void say(const char* text) { (void)!::write(2, text, std::strlen(text)); }

// Starts `program` with `argv` and `envp` (exec), or else runs `body`, in a
// child whose streams, limits and signals follow `options`.
Started startChild(const char* program, char* const* argv, char* const* envp, const char* dir,
              const std::function<void()>* body, const EnvVars& bodyEnv, const RunOptions& options) {
  // Close-on-exec keeps these ends out of the executed program. The copies dup2 puts on 0, 1 and 2
  // lack the flag and so survive the exec.
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) systemFailure("pipe");
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) systemFailure("pipe");
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);
  Fd nullIn(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (nullIn.fd < 0) systemFailure("/dev/null");
  Fd master, slave;
  if (!options.onTerminal.empty()) {
    if (::openpty(&master.fd, &slave.fd, nullptr, nullptr, nullptr) != 0) systemFailure("openpty");
    ::fcntl(master.fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave.fd, F_SETFD, FD_CLOEXEC);
  }
  // A body's stdio buffers would be written twice, once by each process.
  if (body) std::fflush(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) systemFailure("fork");
  if (pid == 0) {
    // Between fork and exec only async-signal-safe calls: everything the
    // child needs was prepared above.
    struct sigaction action;
    // An exec resets handlers but keeps ignored signals ignored, so the defaults are set here by
    // hand. The chosen signals are ignored afterwards, or this loop would undo them. The calls
    // that fail for SIGKILL and SIGSTOP do no harm.
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &action, nullptr);
    action.sa_handler = SIG_IGN;
    for (int sig : options.ignoredSignals) ::sigaction(sig, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(nullIn.fd, 0);
    ::dup2(outWrite.fd, 1);
    ::dup2(errWrite.fd, 2);
    // Comes after the pipes so that the terminal replaces them on the chosen streams.
    for (int target : options.onTerminal) ::dup2(slave.fd, target);
    // Set before the user id changes, because raising a hard limit needs a privilege that the
    // change gives up.
    for (const auto& [resource, bytes] : options.limits) {
      const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
      if (::setrlimit(resource, &limit) != 0) {
        say("run harness: cannot set a resource limit\n");
        ::_exit(127);
      }
    }
    // Groups go first and the user id last: once setuid has dropped root, the other two calls
    // would be refused.
    if (options.user != 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(options.user) != 0 || ::setuid(options.user) != 0)) {
      say("run harness: cannot take the user id\n");
      ::_exit(127);
    }
    // Applied last, so an entry here wins over both pipe and terminal for its stream.
    for (const auto& [target, source] : options.streams) {
      if (source < 0)
        ::close(target);
      else
        ::dup2(source, target);
    }
    // Without an exec nothing closes the harness's own ends.
    for (int fd : {outRead.fd, outWrite.fd, errRead.fd, errWrite.fd, nullIn.fd, master.fd, slave.fd})
      if (fd > 2) ::close(fd);
    // The body sees a copy of the test's memory, and changes to the environment stay in this
    // child. _exit skips the test process's exit handlers and static destructors, and with them
    // the usual flush, hence the explicit one after the body.
    if (body) {
      for (const std::string& name : options.unset) ::unsetenv(name.c_str());
      for (const auto& [name, value] : bodyEnv) ::setenv(name.c_str(), value.c_str(), 1);
      (*body)();
      std::fflush(nullptr);
      ::_exit(0);
    }
    if (dir && ::chdir(dir) != 0) {
      say("run harness: cannot enter the working directory\n");
      ::_exit(127);
    }
    ::execve(program, argv, envp);
    // Reached only when execve failed, since on success it does not return.
    say("run harness: cannot execute the program\n");
    ::_exit(127);
  }
  Started child;
  child.pid = pid;
  // The reading ends move to the caller. The parent's write ends and terminal slave stay in the
  // locals and close on return; left open, they would keep collect from ever seeing the end of the
  // streams.
  std::swap(child.out.fd, outRead.fd);
  std::swap(child.err.fd, errRead.fd);
  std::swap(child.terminal.fd, master.fd);
  return child;
}

// Waits for a started child and turns its end into a RunResult.
RunResult finish(Started& child, const RunOptions& options) {
  RunResult result;
  std::vector<std::pair<int, std::string*>> streams = {{child.out.fd, &result.out},
                                                       {child.err.fd, &result.err}};
  if (child.terminal.fd >= 0) streams.emplace_back(child.terminal.fd, &result.terminal);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  // Draining on its own thread keeps a child with much output from blocking on a full pipe while
  // the callback runs here.
  std::thread collector(collect, streams, child.pid, deadline, &result.timedOut);
  std::exception_ptr callbackFailure;
  if (options.whileRunning) {
    try {
      options.whileRunning(child.pid);
    } catch (...) {
      // The exception is held back until the child is killed and reaped and the collector joined.
      // Leaving earlier would destroy a joinable thread, which ends the whole test process.
      callbackFailure = std::current_exception();
      ::kill(child.pid, SIGKILL);
    }
  }
  // Join before waitpid: until the child is reaped its pid cannot be reused, so the collector's
  // kill at the deadline cannot hit another process.
  collector.join();
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Only one of the two fields is set; the other keeps its default. A child killed at the deadline
  // has exitStatus -1 and termSignal SIGKILL.
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.termSignal = WTERMSIG(status);
  }
  if (callbackFailure) std::rethrow_exception(callbackFailure);
  return result;
}

}  // namespace

ScratchDir::ScratchDir() {
  std::string base = envOrEmpty("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::string templ = base + "/varnel-test-XXXXXX";
  // mkdtemp replaces the six X characters in templ itself, so the final name is read from there.
  if (::mkdtemp(templ.data()) == nullptr) systemFailure("cannot create a scratch directory in " + base);
  path_ = templ;
}

std::vector<std::string> ScratchDir::entries() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename());
  // Directory order is unspecified; sorting lets tests compare the list directly.
  std::sort(names.begin(), names.end());
  return names;
}

ScratchDir::~ScratchDir() {
  if (!envOrEmpty("VARNEL_KEEP_SCRATCH").empty()) {
    std::fprintf(stderr, "scratch directory kept: %s\n", path_.c_str());
    return;
  }
  namespace fs = std::filesystem;
  // The error_code overloads report failures here instead of throwing out of a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) {
    // A test may have taken permissions away; give them back and retry.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    // Each directory gets its permissions back before the iterator steps into it, so the walk can
    // reach what lies below.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec))
      if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
}

RunResult runProgram(const std::string& program, const std::string& workDir, const EnvVars& env,
                     const RunOptions& options) {
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());

  EnvVars vars;
  // Only the inherited values are subject to unset. With HOME in both unset and env, the child
  // still gets the HOME from env.
  for (const char* name : {"PATH", "HOME"}) {
    bool dropped = false;
    for (const std::string& u : options.unset) dropped = dropped || u == name;
    if (const char* v = std::getenv(name); v && !dropped) vars.emplace_back(name, v);
  }
  for (const auto& [name, value] : env) {
    bool replaced = false;
    for (auto& existing : vars) {
      // A later value replaces an earlier one of the same name, so each name reaches the child
      // once.
      if (existing.first != name) continue;
      existing.second = value;
      replaced = true;
    }
    if (!replaced) vars.emplace_back(name, value);
  }
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : vars) envStrings.push_back(name + "=" + value);

  // These arrays point into the strings above, which must neither change nor go away until the
  // child has started.
  std::vector<char*> argv, envp;
  for (std::string& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // execve searches no PATH and runs after the chdir, so a relative program path is taken from
  // workDir.
  Started child = startChild(argv[0], argv.data(), envp.data(), workDir.empty() ? nullptr : workDir.c_str(),
                        nullptr, {}, options);
  return finish(child, options);
}

RunResult runInChild(const std::function<void()>& body, const EnvVars& env, const RunOptions& options) {
  Started child = startChild(nullptr, nullptr, nullptr, nullptr, &body, env, options);
  return finish(child, options);
}

LockHolder::LockHolder(const std::string& path, short type, off_t start, off_t len) {
  // Capturing by reference works across the fork because the child has its own copy of this stack
  // frame.
  const std::function<void()> hold = [&] {
    const int fd = ::open(path.c_str(), type == F_WRLCK ? O_RDWR : O_RDONLY);
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    // The byte goes to standard output, which startChild has made a pipe to the parent.
    const char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
    (void)!::write(1, &ok, 1);
    // The lock lasts as long as this process keeps the file open, so the child sleeps until it is
    // killed.
    for (;;) ::pause();
  };
  Started child = startChild(nullptr, nullptr, nullptr, nullptr, &hold, {}, RunOptions{});
  pid = child.pid;
  std::swap(ready_, child.out.fd);
  char ok = 0;
  // Blocks until the child has tried for the lock, so a lock that was granted is in place before
  // the constructor returns. A child that died first gives end of file and leaves ok at 0.
  while (::read(ready_, &ok, 1) < 0 && errno == EINTR) {
  }
  if (ok != 'y') {
    this->~LockHolder();
    pid = -1;
  }
}

// The child's death releases the lock, and waiting for it means the lock is gone when this
// returns.
LockHolder::~LockHolder() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (ready_ >= 0) ::close(ready_);
  pid = -1;
  ready_ = -1;
}

bool holdsFileLock(pid_t pid, const std::string& path, short type) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::string inode = std::to_string(st.st_ino);
  // The colon makes the suffix match whole numbers: ":1234" fits "08:01:1234" but not
  // "08:01:51234".
  inode.insert(0, 1, ':');
  const std::string wanted = type == F_WRLCK ? "WRITE" : "READ";
  std::error_code ec;
  std::string dir = "/proc/";
  dir += std::to_string(pid);
  dir += "/fdinfo";
  // With ec, a process that has already gone gives an empty listing, and the answer is false.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream info(entry.path());
    std::string line;
    // lock:\t1: OFDLCK  ADVISORY  WRITE -1 08:01:1234 1 4
    while (std::getline(info, line)) {
      if (line.rfind("lock:", 0) != 0) continue;
      std::istringstream words(line.substr(5));
      // id, kind, mode and owner are read only to reach the columns that are compared.
      std::string id, kind, mode, lockType, owner, file;
      words >> id >> kind >> mode >> lockType >> owner >> file;
      if (lockType == wanted && file.size() > inode.size() &&
          file.compare(file.size() - inode.size(), inode.size(), inode) == 0)
        return true;
    }
  }
  return false;
}

std::string varnelPath() { return requiredEnv("VARNEL_BIN"); }

RunResult runVarnel(const ScratchDir& dir, const EnvVars& env, const RunOptions& options) {
  return runProgram(varnelPath(), dir.path(), env, options);
}

std::string toolPath(const std::string& name) { return requiredEnv("VARNEL_BUILD_DIR") + "/" + name; }

RunResult runTool(const std::string& name, const std::vector<std::string>& args,
                  const std::string& workDir) {
  RunOptions options;
  options.args = args;
  return runProgram(toolPath(name), workDir, {}, options);
}

std::string readFile(const std::string& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) systemFailure("cannot open " + path);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) systemFailure("cannot read " + path);
    // A read of 0 bytes is the end of the file; shorter reads before it just go round again.
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

void writeFile(const std::string& path, std::string_view bytes) {
  Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.fd < 0) systemFailure("cannot create " + path);
  // write may take only part of the bytes, so the rest is offered again. Empty input skips the
  // loop but still leaves an empty file.
  while (!bytes.empty()) {
    ssize_t n = ::write(out.fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) systemFailure("cannot write " + path);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closed by hand because some write errors appear only at close. Setting fd to -1 afterwards
  // keeps the destructor from closing the number again.
  if (::close(out.fd) != 0) {
    out.fd = -1;
    systemFailure("cannot close " + path);
  }
  out.fd = -1;
}

std::int64_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

std::string sharedListPath() {
  std::string path = requiredEnv("VARNEL_SHARED_LIST");
  // A missing file has size -1 and so fails the same comparison as a short one.
  if (fileSize(path) != std::int64_t{NRECSRC} * static_cast<std::int64_t>(kSourceRecordBytes))
    throw std::runtime_error("shared source list " + path +
                             " is missing or not full size (the shared_source_list test makes it)");
  return path;
}

SourceLineRecord readSourceRecord(const std::string& path, std::int64_t number) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) systemFailure("cannot open " + path);
  unsigned char bytes[kSourceRecordBytes];
  const ssize_t n = ::pread(in.fd, bytes, sizeof bytes,
                            static_cast<off_t>(number - 1) * static_cast<off_t>(kSourceRecordBytes));
  // Records count from 1, so record 3 starts after two record lengths. A number below 1 or a read
  // past the end is refused before the bytes are decoded.
  if (number < 1 || n != static_cast<ssize_t>(sizeof bytes))
    throw std::runtime_error("record " + std::to_string(number) + " is not all in " + path);
  return decodeSourceRecord(bytes);
}

}  // namespace varnel::testing
