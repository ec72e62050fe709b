#include "support/run_harness.h"

#include <fcntl.h>
#include <poll.h>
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
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace varnel::testing {
namespace {

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string requiredEnv(const char* name) {
  std::string v = envOrEmpty(name);
  if (v.empty()) throw std::runtime_error(std::string(name) + " is not set (run the tests through ctest)");
  return v;
}

[[noreturn]] void systemFailure(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Reads both pipes until both reach end of file; kills the child once the
// deadline passes.
void collect(int outFd, int errFd, pid_t pid, std::chrono::steady_clock::time_point deadline,
             RunResult& result) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  char buffer[65536];
  int open = 2;
  while (open > 0) {
    int waitMs = -1;
    if (!result.timedOut) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      waitMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int ready = ::poll(fds, 2, waitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) {
      ::kill(pid, SIGKILL);
      result.timedOut = true;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
}

}  // namespace

ScratchDir::ScratchDir() {
  std::string base = envOrEmpty("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::string templ = base + "/varnel-test-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) systemFailure("cannot create a scratch directory in " + base);
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  if (!envOrEmpty("VARNEL_KEEP_SCRATCH").empty()) {
    std::fprintf(stderr, "scratch directory kept: %s\n", path_.c_str());
    return;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) {
    // A test may have taken permissions away; give them back and retry.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec))
      if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
}

RunResult runProgram(const std::string& program, const std::string& workDir, const EnvVars& env,
                     const RunOptions& options) {
  // Everything the child touches is prepared before fork: between fork and
  // exec it may only make async-signal-safe calls.
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());

  EnvVars vars;
  for (const char* name : {"PATH", "HOME"}) {
    bool dropped = false;
    for (const std::string& u : options.unset) dropped = dropped || u == name;
    if (const char* v = std::getenv(name); v && !dropped) vars.emplace_back(name, v);
  }
  for (const auto& [name, value] : env) {
    bool replaced = false;
    for (auto& existing : vars) {
      if (existing.first != name) continue;
      existing.second = value;
      replaced = true;
    }
    if (!replaced) vars.emplace_back(name, value);
  }
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : vars) envStrings.push_back(name + "=" + value);

  std::vector<char*> argv, envp;
  for (std::string& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  const char* dir = workDir.empty() ? nullptr : workDir.c_str();

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) systemFailure("pipe");
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) systemFailure("pipe");
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);
  Fd nullIn(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (nullIn.fd < 0) systemFailure("/dev/null");

  const pid_t pid = ::fork();
  if (pid < 0) systemFailure("fork");
  if (pid == 0) {
    // The test process may block or ignore signals; the program must not inherit that.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(nullIn.fd, 0);
    ::dup2(outWrite.fd, 1);
    ::dup2(errWrite.fd, 2);
    static const char kLimitFailed[] = "run harness: cannot set a resource limit\n";
    for (const auto& [resource, bytes] : options.limits) {
      const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
      if (::setrlimit(resource, &limit) != 0) {
        (void)!::write(2, kLimitFailed, sizeof kLimitFailed - 1);
        ::_exit(127);
      }
    }
    for (const auto& [target, source] : options.streams) {
      if (source < 0)
        ::close(target);
      else
        ::dup2(source, target);
    }
    static const char kChdirFailed[] = "run harness: cannot enter the working directory\n";
    static const char kExecFailed[] = "run harness: cannot execute the program\n";
    if (dir && ::chdir(dir) != 0) {
      (void)!::write(2, kChdirFailed, sizeof kChdirFailed - 1);
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    (void)!::write(2, kExecFailed, sizeof kExecFailed - 1);
    ::_exit(127);
  }
  outWrite.reset();
  errWrite.reset();
  nullIn.reset();

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  std::thread collector(collect, outRead.fd, errRead.fd, pid, deadline, std::ref(result));
  std::exception_ptr callbackFailure;
  if (options.whileRunning) {
    try {
      options.whileRunning(pid);
    } catch (...) {
      callbackFailure = std::current_exception();
      ::kill(pid, SIGKILL);
    }
  }
  collector.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.termSignal = WTERMSIG(status);
  }
  if (callbackFailure) std::rethrow_exception(callbackFailure);
  return result;
}

RunResult runVarnel(const ScratchDir& dir, const EnvVars& env, const RunOptions& options) {
  return runProgram(requiredEnv("VARNEL_BIN"), dir.path(), env, options);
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
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

void writeFile(const std::string& path, std::string_view bytes) {
  Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.fd < 0) systemFailure("cannot create " + path);
  while (!bytes.empty()) {
    ssize_t n = ::write(out.fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) systemFailure("cannot write " + path);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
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
  if (fileSize(path) != toolkit::kSourceRecordCount * toolkit::kSourceRecordBytes)
    throw std::runtime_error("shared source list " + path +
                             " is missing or not full size (the shared_source_list test makes it)");
  return path;
}

toolkit::SourceRecord readSourceRecord(const std::string& path, std::int64_t number) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) systemFailure("cannot open " + path);
  unsigned char bytes[toolkit::kSourceRecordBytes];
  const ssize_t n = ::pread(in.fd, bytes, sizeof bytes,
                            static_cast<off_t>((number - 1) * toolkit::kSourceRecordBytes));
  if (number < 1 || n != static_cast<ssize_t>(sizeof bytes))
    throw std::runtime_error("record " + std::to_string(number) + " is not all in " + path);
  return toolkit::decodeSourceRecord(bytes);
}

}  // namespace varnel::testing
