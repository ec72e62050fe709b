#include "lib/window_runner.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "io/held_output.h"
#include "lib/command_errors.h"
#include "lib/list_fingerprint.h"
#include "lib/plan_streams.h"
#include "lib/window_judgement.h"
#include "lib/window_launch.h"
#include "lib/window_lock.h"
#include "lib/window_plan.h"
#include "lib/window_run_progress.h"
#include "lib/window_state.h"
#include "runtime/file_io.h"
#include "runtime/shown_value.h"

namespace varnel::toolkit {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// What became of one window that is not simply complete: kept for the
// summary, one line each.
struct WindowNote {
  std::int64_t number = 0;
  std::string directory;
  std::string what;  // "failed: ...", "busy: ...", "stopped: ..."
};

// A window the runner has started: its run, then the judge of what the run
// left.
struct Running {
  pid_t pid = -1;
  const PlannedWindow* window = nullptr;
  WindowLock lock;
  bool judging = false;
  int runStatus = 0;  // the run's wait status, once it has ended
  PendingJudgement judgement;
};

struct Tally {
  std::int64_t windows = 0;
  std::int64_t complete = 0;
  std::int64_t runNow = 0;
  std::int64_t busy = 0;
  std::int64_t failed = 0;
  std::int64_t stopped = 0;
  std::int64_t linesRun = 0;   // records of the windows run to completion now
  std::int64_t linesLeft = 0;  // records of the windows not yet decided
  std::vector<WindowNote> notes;
};

// The signals the runner takes: blocked, and waited for together with the
// end of its runs, so that no handler and no global state is needed. A stop
// signal the runner was started with ignored stays ignored, for the runner
// and its runs alike, as a shell's background job or nohup wants it.
struct SignalSetup {
  sigset_t waited{};
  sigset_t previous{};
};

SignalSetup takeSignals() {
  SignalSetup s;
  ::sigemptyset(&s.waited);
  ::sigaddset(&s.waited, SIGCHLD);
  for (int sig : kStopSignals) {
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    if (now.sa_handler != SIG_IGN) ::sigaddset(&s.waited, sig);
  }
  // An ignored SIGCHLD would reap the runs unseen.
  struct sigaction child {};
  child.sa_handler = SIG_DFL;
  ::sigemptyset(&child.sa_mask);
  ::sigaction(SIGCHLD, &child, nullptr);
  ::sigprocmask(SIG_BLOCK, &s.waited, &s.previous);
  return s;
}

// Back as it was, once no signal of ours is pending: one that came after
// the last run ended is answered by the status, not by the default action.
void restoreSignals(const SignalSetup& s) {
  const timespec zero{};
  while (::sigtimedwait(&s.waited, nullptr, &zero) > 0) {
  }
  ::sigprocmask(SIG_SETMASK, &s.previous, nullptr);
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGKILL: return "SIGKILL";
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGPIPE: return "SIGPIPE";
    case SIGQUIT: return "SIGQUIT";
    default: return "signal " + std::to_string(sig);
  }
}

// The run's diagnostic: the message line of its standard error
// ("varnel: severe (N): ..."), which follows the system's error text when a
// call failed; else the first line there is.
bool isMessageLine(const std::string& line) {
  if (line.rfind("varnel: ", 0) != 0) return false;
  std::size_t at = 8;
  while (at < line.size() && line[at] >= 'a' && line[at] <= 'z') ++at;
  return at > 8 && line.compare(at, 2, " (") == 0 && at + 2 < line.size() && line[at + 2] >= '0' &&
         line[at + 2] <= '9';
}

std::string diagnosticOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "";
  char buffer[4096];
  const TransferResult got = readFully(fd, false, 0, buffer, sizeof buffer);
  ::close(fd);
  const std::string text(buffer, got.bytes);
  std::string first;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    for (char& ch : line)
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
    if (isMessageLine(line)) return line;
    if (first.empty()) first = line;
  }
  return first;
}

// A complete window counts once its files are on the disk: a run that
// failed at its last sync, or a machine that went down after the run, may
// have left them whole in memory alone. Empty: stored; else what failed.
std::string storeWindowFiles(const std::string& windowDirectory) {
  for (const char* name : {"fort.12", "fort.93", "."}) {
    const std::string path = windowDirectory + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return path + ": cannot open to store it: " + std::strerror(errno);
    const int err = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    ::close(fd);
    if (err != 0) return path + ": cannot store it on the disk: " + std::strerror(err);
  }
  return {};
}

// A window a run left unfinished, said so that the user knows the same
// command takes it up.
std::string whereItStands(const WindowState& s) {
  if (s.stage == WindowStage::Interrupted)
    return "stopped part way: " + std::to_string(s.trimBytes) +
           " bytes past the count, which the same command cuts before it runs the window again";
  return stageName(s.stage);
}

std::string exitText(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) return "ended by " + signalName(WTERMSIG(waitStatus));
  return "status " + std::to_string(WEXITSTATUS(waitStatus));
}

int jobsOnline() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// Each run going keeps its window lock open in the runner, and the judge
// of a run that ended a pipe; the rest must still open a window's files to
// judge it and start its run. Beyond that a window would fail for want of
// a descriptor, not for anything in it.
std::size_t runsTheDescriptorsAllow(rlim_t& limit) {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  limit = rl.rlim_cur;
  constexpr rlim_t kKept = 32;
  return limit > kKept + 2 ? static_cast<std::size_t>((limit - kKept) / 2) : 1;
}

void checkBufferSetting() {
  const char* value = std::getenv("VARNEL_BUFFER");
  if (value == nullptr || parseHeldSize(value).valid) return;
  throw UsageError("VARNEL_BUFFER=\"" + shownOnOneLine(value) +
                   "\" is not a buffer size varnel takes: give bytes, or a number with K, M or G; 0 for none");
}

struct Runner {
  const RunRequest& request;
  const WindowPlan& plan;
  std::string varnel;
  RunEnvironment environment;
  Tally tally;
  std::vector<Running> running;
  int stopSignal = 0;
  bool waitingForAnEnd = false;  // no process to spare until one of ours ends
  std::string listFault;         // the list is not the plan's (list_fingerprint.h)

  std::string windowPath(const PlannedWindow& w) const { return request.planDirectory + "/" + w.directory; }

  void note(const PlannedWindow& w, std::string what) {
    tally.notes.push_back({w.number, w.directory, std::move(what)});
  }

  void decided(const PlannedWindow& w) { tally.linesLeft -= w.records; }

  // Judges the window under its lock, reconciles a stopped run's lines and
  // starts the run; a window that needs nothing is decided here. False,
  // with the window left to a later try, when no process could be started
  // while runs or judges of this runner go on: each frees one as it ends,
  // and a window is no failure for the system's limit on processes.
  bool begin(const PlannedWindow& w) {
    WindowLock lock = takeWindowLock(windowPath(w) + "/" + kWindowLockName);
    if (lock.outcome != WindowLockOutcome::Taken) {
      decided(w);
      if (lock.outcome == WindowLockOutcome::Held) {
        ++tally.busy;
        note(w, "busy: " + lock.reason);
      } else {
        ++tally.failed;
        note(w, "failed: " + lock.reason);
      }
      return true;
    }
    const WindowState state = judgeWindow(request.planDirectory, plan, w, lock.fd);
    switch (state.stage) {
      case WindowStage::Complete:
        decided(w);
        if (const std::string unstored = storeWindowFiles(windowPath(w)); !unstored.empty()) {
          ++tally.failed;
          note(w, "failed: " + unstored);
        } else {
          ++tally.complete;
        }
        releaseWindowLock(lock);
        return true;
      case WindowStage::Busy:
        ++tally.busy;
        decided(w);
        note(w, "busy: " + state.reason);
        releaseWindowLock(lock);
        return true;
      case WindowStage::Failed:
        ++tally.failed;
        decided(w);
        note(w, "failed: " + state.reason);
        releaseWindowLock(lock);
        return true;
      case WindowStage::Interrupted:
      case WindowStage::NotBegun:
        if (!listFault.empty()) {
          ++tally.failed;
          decided(w);
          note(w, "failed: " + listFault);
          releaseWindowLock(lock);
          return true;
        }
        break;
    }
    if (state.stage == WindowStage::Interrupted) {
      try {
        trimWindow(request.planDirectory, plan, w);
      } catch (const DataError& e) {
        ++tally.failed;
        decided(w);
        note(w, std::string("failed: the stopped run's lines are not cut: ") + e.what());
        releaseWindowLock(lock);
        return true;
      }
    }
    const StartedRun started = startWindowRun(varnel, windowPath(w), lock.fd, environment);
    if (started.pid < 0 && started.mayRetry && !running.empty()) {
      releaseWindowLock(lock);
      waitingForAnEnd = true;
      return false;
    }
    if (started.pid < 0) {
      ++tally.failed;
      decided(w);
      note(w, "failed: " + started.reason);
      releaseWindowLock(lock);
      return true;
    }
    Running r;
    r.pid = started.pid;
    r.window = &w;
    r.lock = lock;
    running.push_back(r);
    return true;
  }

  std::size_t runsGoing() const {
    return static_cast<std::size_t>(
        std::count_if(running.begin(), running.end(), [](const Running& r) { return !r.judging; }));
  }

  // A run has ended: judged again while its lock is still held, by a judge
  // of its own when one can be started.
  bool runEnded(Running& r, int waitStatus) {
    r.runStatus = waitStatus;
    r.judgement = startJudgement(request.planDirectory, plan, *r.window, r.lock.fd);
    if (r.judgement.pid < 0) {
      judged(r, judgeWindow(request.planDirectory, plan, *r.window, r.lock.fd));
      return true;
    }
    r.judging = true;
    r.pid = r.judgement.pid;
    return false;
  }

  void judged(Running& r, const WindowState& state) {
    const PlannedWindow& w = *r.window;
    const int waitStatus = r.runStatus;
    decided(w);
    const bool cleanExit = WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
    const std::string unstored =
        state.stage == WindowStage::Complete && cleanExit ? storeWindowFiles(windowPath(w)) : std::string();
    if (state.stage == WindowStage::Complete && cleanExit && unstored.empty()) {
      ++tally.complete;
      ++tally.runNow;
      tally.linesRun += w.records;
    } else if (state.stage == WindowStage::Complete) {
      // Whole files of a run that did not end well (its last sync failed):
      // no success until they are stored, which the next runner does.
      std::string what = "failed: ";
      if (!unstored.empty()) {
        what += unstored;
      } else {
        what += exitText(waitStatus);
        const std::string diagnostic = diagnosticOf(windowPath(w) + "/" + kWindowErrName);
        if (!diagnostic.empty()) what += ": " + diagnostic;
        what += " (its files are whole, but may not be on the disk: the next 'windows run' stores them)";
      }
      ++tally.failed;
      note(w, what);
    } else {
      // A run the runner's stop signal ended is no failure: the next
      // runner trims what it left and runs it again.
      std::string what = (stopSignal != 0 ? "stopped: " : "failed: ") + exitText(waitStatus);
      const std::string diagnostic = diagnosticOf(windowPath(w) + "/" + kWindowErrName);
      if (!diagnostic.empty()) what += ": " + diagnostic;
      if (stopSignal == 0 && (cleanExit || diagnostic.empty()))
        what += " (" + (!state.reason.empty() ? state.reason : whereItStands(state)) + ")";
      ++(stopSignal != 0 ? tally.stopped : tally.failed);
      note(w, what);
    }
    releaseDiagnosticRoom(windowPath(w));
    releaseWindowLock(r.lock);
  }

  void reap() {
    for (;;) {
      int waitStatus = 0;
      const pid_t pid = ::waitpid(-1, &waitStatus, WNOHANG);
      if (pid <= 0) return;
      const auto at = std::find_if(running.begin(), running.end(), [&](const Running& r) { return r.pid == pid; });
      if (at == running.end()) continue;
      waitingForAnEnd = false;
      bool done = true;
      if (!at->judging) {
        done = runEnded(*at, waitStatus);
      } else {
        judged(*at, finishJudgement(at->judgement, request.planDirectory, plan, *at->window, at->lock.fd));
      }
      if (done) running.erase(at);
    }
  }

  void stop(int sig) {
    if (stopSignal == 0) stopSignal = sig;
    // Each run writes the lines it holds and ends at its own signal.
    for (const Running& r : running)
      if (!r.judging) ::kill(r.pid, sig);
  }
};

std::string summaryText(const Runner& runner) {
  const Tally& t = runner.tally;
  char head[256];
  std::snprintf(head, sizeof head,
                "windows run: %lld %s: %lld complete (%lld run now), %lld busy, %lld failed, %lld not done\n",
                static_cast<long long>(t.windows), t.windows == 1 ? "window" : "windows",
                static_cast<long long>(t.complete),
                static_cast<long long>(t.runNow), static_cast<long long>(t.busy), static_cast<long long>(t.failed),
                static_cast<long long>(t.windows - t.complete - t.busy - t.failed));
  std::string text = head;
  std::vector<const WindowNote*> notes;
  for (const WindowNote& n : t.notes) notes.push_back(&n);
  std::stable_sort(notes.begin(), notes.end(), [](const WindowNote* a, const WindowNote* b) { return a->number < b->number; });
  for (const WindowNote* n : notes)
    text += "window " + std::to_string(n->number) + " " + n->directory + ": " + n->what + "\n";
  if (runner.stopSignal != 0)
    text += "windows run: stopped by " + signalName(runner.stopSignal) + "; the same command goes on\n";
  return text;
}

// The windows' lock files and console files take the lowest free
// descriptors: a standard stream left closed would have the summary written
// into one of them, or a run's console lines.
void openClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) throw DataError("/dev/null", -1, "cannot open in place of a closed standard stream");
  }
}

}  // namespace

int runWindows(const RunRequest& request) {
  openClosedStandardStreams();
  if (request.jobs < 0) throw UsageError("-j " + std::to_string(request.jobs) + ": give 1 or more runs at once");
  checkBufferSetting();
  const WindowPlan plan = readPlan(request.planDirectory);
  refuseStreamsIntoPlan(request.planDirectory, plan);
  std::vector<const PlannedWindow*> order;
  if (request.task) {
    const auto at = std::find_if(plan.windows.begin(), plan.windows.end(),
                                 [&](const PlannedWindow& w) { return w.number == *request.task; });
    if (at == plan.windows.end())
      throw UsageError("--task " + std::to_string(*request.task) + ": the plan has windows 1 to " +
                       std::to_string(plan.windows.size()));
    order.push_back(&*at);
  } else {
    for (const PlannedWindow& w : plan.windows) order.push_back(&w);
  }

  Runner runner{request, plan, findVarnel(), windowRunEnvironment(), {}, {}, 0, false, listChangedSincePlan(plan)};
  runner.tally.windows = static_cast<std::int64_t>(order.size());
  for (const PlannedWindow* w : order) runner.tally.linesLeft += w->records;
  std::size_t jobs = static_cast<std::size_t>(request.jobs > 0 ? request.jobs : jobsOnline());
  rlim_t descriptors = 0;
  if (const std::size_t allowed = runsTheDescriptorsAllow(descriptors); jobs > allowed && order.size() > allowed) {
    std::fprintf(stderr,
                 "varnel-tool: note: %zu %s at once, not %zu: as many as the limit of %llu open files (ulimit -n) "
                 "allows\n",
                 allowed, allowed == 1 ? "run" : "runs", jobs, static_cast<unsigned long long>(descriptors));
    jobs = allowed;
  }

  WindowRunProgress progress;
  startWindowRunProgress(progress, request.progress);
  const SignalSetup signals = takeSignals();
  std::size_t next = 0;
  bool processesNoted = false;
  const auto take = [&](int sig) {
    if (sig == SIGCHLD) runner.reap();
    else if (sig > 0) runner.stop(sig);
  };
  const timespec zero{};
  const timespec tick{0, 500'000'000};
  for (;;) {
    // What came while windows were judged or trimmed, before anything new
    // starts: a stop signal starts nothing new.
    for (int sig; (sig = ::sigtimedwait(&signals.waited, nullptr, &zero)) > 0;) take(sig);
    if (runner.stopSignal == 0 && next < order.size() && runner.runsGoing() < jobs && !runner.waitingForAnEnd) {
      if (runner.begin(*order[next])) {
        ++next;
      } else if (!processesNoted) {
        processesNoted = true;
        eraseWindowRunProgress(progress);
        std::fprintf(stderr,
                     "varnel-tool: note: no more processes can be started (%s): the windows left wait for runs to "
                     "end\n",
                     std::strerror(EAGAIN));
      }
    } else if (runner.running.empty()) {
      break;
    } else {
      take(::sigtimedwait(&signals.waited, nullptr, progress.enabled ? &tick : nullptr));
    }
    showWindowRunProgress(progress, runner.tally.complete, runner.tally.windows, runner.tally.linesRun,
                          runner.tally.linesLeft);
  }
  restoreSignals(signals);
  eraseWindowRunProgress(progress);

  const std::string summary = summaryText(runner);
  std::fputs(summary.c_str(), stdout);
  const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
  if (runner.stopSignal != 0) return 128 + runner.stopSignal;
  if (runner.tally.failed > 0) return 1;
  if (runner.tally.busy > 0) return 6;
  if (runner.tally.complete < runner.tally.windows) return 1;
  // Every window complete, but a user who reads nothing of it must not take
  // the silence for the summary.
  return written ? 0 : 1;
}

}  // namespace varnel::toolkit
