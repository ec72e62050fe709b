#include "runtime/signal_handlers.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/allocation_guard.h"
#include "runtime/open_units.h"
#include "runtime/signal_deferral.h"
#include "io/block_pairing.h"
#include "io/held_output.h"
#include "io/sequential_file.h"
#include "io/units.h"
#include "runtime/allocation_guard.h"
#include "runtime/traceback.h"
#include "support/diagnostics.h"
#include "support/run_harness.h"

namespace varnel {
namespace {

using testing::kTracebackHeader;

// How a child ended: its exit status, or the signal that killed it.
struct Ending {
  bool bySignal;
  int value;
  bool operator==(const Ending&) const = default;
};
constexpr Ending exited(int status) { return {false, status}; }
constexpr Ending killedBy(int signal) { return {true, signal}; }

std::ostream& operator<<(std::ostream& os, const Ending& e) {
  return os << (e.bySignal ? "killed by signal " : "exit status ") << e.value;
}

struct ChildRun {
  Ending ending;
  std::string errorText;  // what the child wrote to standard error
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(errorText);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

void say(const char* text) { (void)::write(STDERR_FILENO, text, std::char_traits<char>::length(text)); }

// Runs `body` in a forked child without core files, started as a run in the
// foreground would be (every signal at its default action).
ChildRun runInChild(const std::function<void()>& body, const testing::RunOptions& extra = {}) {
  testing::RunOptions options = extra;
  options.limits.push_back({RLIMIT_CORE, 0});
  const testing::RunResult r = testing::runInChild(body, {}, options);
  return {r.termSignal != 0 ? killedBy(r.termSignal) : exited(r.exitStatus), r.err};
}

// As the run does: the handler closes the unit table.
void installHandlers() {
  registerOpenUnits({closeAllUnits, isRecordUnitFile});
  prepareTraceback();
  installSignalHandlers();
}

// Unit 40, appended to `path`, holding `capacity` bytes with `records`
// line records (body 1, 2, 3, zeros) held: the line file of the in-process
// cases. For a child, after installHandlers.
UnitConnection& heldLineUnit(const std::string& path, std::size_t capacity, int records) {
  ::setenv("FORT40", path.c_str(), 1);
  OpenAttributes a;
  a.access = Access::Append;
  UnitConnection& c = openUnit(40, a);
  holdOutput(c, capacity);
  const unsigned char body[32] = {1, 2, 3};
  for (int i = 0; i < records; ++i) writeRecordBody(c, body, 32);
  return c;
}

std::string padded(std::string s) {
  s.resize(17, ' ');
  return s;
}

// Real faults, kept away from the sanitizers, which would report them first.
[[gnu::noinline]] __attribute__((no_sanitize("address", "undefined"))) void writeThroughNull() {
  volatile int* volatile target = nullptr;
  *target = 1;
}
[[gnu::noinline]] void executeTrap() { __builtin_trap(); }
volatile int gQuotient = 0;
[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) void divideByZero() {
  volatile int numerator = 7;
  volatile int zero = 0;
  gQuotient = numerator / zero;
}
volatile int gRecursionLimit = -1;  // never reached: the stack ends first
[[gnu::noinline]] int overflowStack(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == gRecursionLimit) return frame[0];
  return overflowStack(depth + 1) + frame[0];
}

// The signals thread `tid` of this process blocks, as /proc shows them.
std::uint64_t blockedSignals(int tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return 0;
}

// The diagnostics in a text: lines that start with the tag.
int reports(const std::string& text) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.starts_with("varnel: ");
  return n;
}

struct SignalCase {
  const char* name;
  void (*trigger)();
  Ending ending;
  const char* firstLine;
  const char* faultingRoutine;  // the first frame, for faults in our own code
};

const SignalCase kSignalCases[] = {
    {"SIGINT", [] { std::raise(SIGINT); }, exited(1), "varnel: error (69): process interrupted (SIGINT)", nullptr},
    {"SIGTERM", [] { std::raise(SIGTERM); }, exited(1), "varnel: error (78): process killed (SIGTERM)", nullptr},
    {"SIGQUIT", [] { std::raise(SIGQUIT); }, killedBy(SIGABRT), "varnel: error (79): process quit (SIGQUIT)",
     nullptr},
    {"SIGABRT", [] { std::abort(); }, killedBy(SIGABRT), "varnel: error (76): Abort trap signal", nullptr},
    {"SIGSEGV", [] { writeThroughNull(); }, exited(174),
     "varnel: severe (174): SIGSEGV, segmentation fault occurred", "writeThroughNull"},
    {"SIGILL", [] { executeTrap(); }, exited(168), "varnel: severe (168): Program Exception - illegal instruction",
     "executeTrap"},
    {"SIGFPE", [] { divideByZero(); }, exited(75), "varnel: severe (75): floating-point exception (SIGFPE)",
     "divideByZero"},
    {"stack overflow", [] { (void)overflowStack(0); }, exited(174),
     "varnel: severe (174): SIGSEGV, segmentation fault occurred", "overflowStack"},
};

TEST(SignalHandlersTest, EachSignalIsReportedAndEndsTheRunItsWay) {
  for (const SignalCase& c : kSignalCases) {
    SCOPED_TRACE(c.name);
    const ChildRun run = runInChild([&] {
      installHandlers();
      c.trigger();
    });
    EXPECT_EQ(run.ending, c.ending);
    const std::vector<std::string> lines = run.lines();
    ASSERT_GE(lines.size(), 3u) << run.errorText;
    EXPECT_EQ(lines[0], c.firstLine);
    EXPECT_EQ(lines[1], kTracebackHeader);
    if (c.faultingRoutine != nullptr) {
      EXPECT_EQ(lines[2].substr(29, 17), padded(c.faultingRoutine)) << run.errorText;
    }
  }
}

// The handler is busy from its first step: a second signal that arrives
// meanwhile (here while it closes the units) is ignored; a SIGSEGV, or a
// fault of the handler's own code, which it could not return to, ends the
// run at once without a second report.
TEST(SignalHandlersTest, SignalsWhileTheHandlerIsBusy) {
  const ChildRun ignored = runInChild([] {
    installHandlers();
    registerOpenUnits({[] {
      std::raise(SIGINT);
      say("closed\n");
      return CloseFailure{};
    }});
    std::raise(SIGTERM);
  });
  EXPECT_EQ(ignored.ending, exited(1));
  EXPECT_TRUE(ignored.errorText.starts_with("varnel: error (78): process killed (SIGTERM)\n" + kTracebackHeader + "\n"))
      << ignored.errorText;
  EXPECT_EQ(ignored.errorText.find("(69)"), std::string::npos);
  ASSERT_FALSE(ignored.lines().empty());
  EXPECT_EQ(ignored.lines().back(), "closed");  // after the diagnostic

  struct Case {
    const char* name;
    CloseFailure (*closeAll)();
    Ending ending;
  };
  const Case cases[] = {
      {"SIGSEGV", [] { writeThroughNull(); return CloseFailure{}; }, exited(174)},
      {"SIGSEGV from outside", [] { ::kill(::getpid(), SIGSEGV); return CloseFailure{}; }, exited(174)},
      {"SIGILL", [] { executeTrap(); return CloseFailure{}; }, exited(168)},
      {"SIGFPE", [] { divideByZero(); return CloseFailure{}; }, exited(75)},
      {"abort()", []() -> CloseFailure { std::abort(); }, killedBy(SIGABRT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static CloseFailure (*closeAll)();
    closeAll = c.closeAll;
    const ChildRun faulted = runInChild([] {
      installHandlers();
      registerOpenUnits({closeAll});
      std::raise(SIGTERM);
    });
    EXPECT_EQ(faulted.ending, c.ending);
    EXPECT_TRUE(faulted.errorText.starts_with("varnel: error (78)")) << faulted.errorText;
    EXPECT_EQ(reports(faulted.errorText), 1) << faulted.errorText;
  }
}

// Set by the run's thread of a child once it is where a fault of another
// thread is to find it.
std::atomic<int> gRunsThreadReady{0};

// In the other thread: until the run's thread is ready. A run's thread
// that never gets there fails the child rather than hanging it.
void awaitRunsThread() {
  for (int i = 0; i < 30000 && gRunsThreadReady.load() == 0; ++i) ::usleep(1000);
  if (gRunsThreadReady.load() == 0) ::_exit(5);
}

// A fault or abort() of another thread of the run: that thread builds the
// report with its own traceback (the faulting routine first), and the run's
// thread, wherever it is, writes it, closes the units and ends the run.
TEST(SignalHandlersTest, AnotherThreadsFaultIsReportedAndEndedByTheRunsThread) {
  struct Case {
    const char* name;
    void (*fault)();
    void (*runsThread)();  // what the run's thread does meanwhile
    Ending ending;
    const char* expected;  // standard error up to the traceback's first frame
    const char* faultingRoutine;
  };
  const Case cases[] = {
      {"SIGSEGV while the run's thread waits", [] { writeThroughNull(); },
       [] {
         gRunsThreadReady.store(1);
         for (;;) ::pause();
       },
       exited(174), "varnel: severe (174): SIGSEGV, segmentation fault occurred\n", "writeThroughNull"},
      {"SIGILL while the run's thread computes", [] { executeTrap(); },
       [] {
         gRunsThreadReady.store(1);
         volatile unsigned spin = 0;
         for (;;) spin = spin + 1;
       },
       exited(168), "varnel: severe (168): Program Exception - illegal instruction\n", "executeTrap"},
      {"SIGFPE", [] { divideByZero(); },
       [] {
         gRunsThreadReady.store(1);
         for (;;) ::pause();
       },
       exited(75), "varnel: severe (75): floating-point exception (SIGFPE)\n", "divideByZero"},
      {"abort()", [] { std::abort(); },
       [] {
         gRunsThreadReady.store(1);
         for (;;) ::pause();
       },
       killedBy(SIGABRT), "varnel: error (76): Abort trap signal\n", nullptr},
      // Held by the allocator guard like a signal from outside, until the
      // allocation is over. The signal sent on waits, blocked, until the
      // run's thread is inside the allocation; it leaves it only once the
      // handler has held the signal and returned.
      {"SIGSEGV while the run's thread allocates", [] { writeThroughNull(); },
       [] {
         sigset_t forwarded, before;
         sigemptyset(&forwarded);
         sigaddset(&forwarded, SIGSEGV);
         ::pthread_sigmask(SIG_BLOCK, &forwarded, &before);
         enterAllocation();
         gRunsThreadReady.store(1);
         ::sigsuspend(&before);
         ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
         say("allocated\n");
         leaveAllocation();
         say("resumed\n");
       },
       exited(174), "allocated\nvarnel: severe (174): SIGSEGV, segmentation fault occurred\n", "writeThroughNull"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static const Case* current;
    current = &c;
    const ChildRun run = runInChild([] {
      installHandlers();
      registerOpenUnits({[] {
        say(::syscall(SYS_gettid) == ::getpid() ? "closed\n" : "closed on another thread\n");
        return CloseFailure{};
      }});
      pthread_t thread;
      if (::pthread_create(
              &thread, nullptr,
              [](void*) -> void* {
                awaitRunsThread();
                current->fault();
                return nullptr;
              },
              nullptr) != 0)
        ::_exit(3);
      current->runsThread();
      ::_exit(4);
    });
    EXPECT_EQ(run.ending, c.ending);
    const std::string expected = std::string(c.expected) + kTracebackHeader + "\n";
    ASSERT_TRUE(run.errorText.starts_with(expected)) << run.errorText;
    const std::vector<std::string> lines = ChildRun{run.ending, run.errorText.substr(expected.size())}.lines();
    ASSERT_FALSE(lines.empty());
    if (c.faultingRoutine != nullptr) {
      EXPECT_EQ(lines[0].substr(29, 17), padded(c.faultingRoutine)) << run.errorText;
    }
    EXPECT_EQ(lines.back(), "closed") << run.errorText;
    EXPECT_EQ(run.errorText.find("resumed"), std::string::npos);
    EXPECT_EQ(reports(run.errorText), 1) << run.errorText;
  }
}

// While the run's handler is at work, a fault of another thread only parks
// that thread: the handler ends the run as it would have.
TEST(SignalHandlersTest, AnotherThreadsFaultWhileTheHandlerIsBusyParksIt) {
  const ChildRun run = runInChild([] {
    installHandlers();
    registerOpenUnits({[] {
      static std::atomic<int> faulting{0};
      pthread_t thread;
      if (::pthread_create(
              &thread, nullptr,
              [](void*) -> void* {
                faulting.store(static_cast<int>(::syscall(SYS_gettid)));
                writeThroughNull();
                return nullptr;
              },
              nullptr) != 0)
        ::_exit(3);
      // Once parked it blocks every signal, and the handler's own signals
      // have not reached it meanwhile.
      for (int i = 0; i < 400; ++i) {
        if (faulting.load() != 0) {
          const std::uint64_t mask = blockedSignals(faulting.load());
          if ((mask >> (SIGSEGV - 1) & 1) && (mask >> (SIGTERM - 1) & 1)) {
            say("parked\n");
            return CloseFailure{};
          }
        }
        ::usleep(5000);
      }
      say("not parked\n");
      return CloseFailure{};
    }});
    std::raise(SIGTERM);
  });
  EXPECT_EQ(run.ending, exited(1));
  EXPECT_TRUE(run.errorText.starts_with("varnel: error (78): process killed (SIGTERM)\n" + kTracebackHeader + "\n"))
      << run.errorText;
  EXPECT_EQ(run.errorText.find("(174)"), std::string::npos) << run.errorText;
  ASSERT_FALSE(run.lines().empty());
  EXPECT_EQ(run.lines().back(), "parked");
}

// True once signal `sig` is pending for thread `tid` of this process.
bool pendingFor(int tid, int sig) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0;
  return false;
}

// Another thread faults just as the run's thread comes to its end: its
// signal, sent on, is still on the way (held back here by the run's
// thread's mask) when the run's thread writes the held records or defers
// signals to the exit. The run must not go on to its end, but take that
// signal: its status and report, the held records written whole, and
// nothing of the end ("committed").
TEST(SignalHandlersTest, RunsEndWaitsForTheFaultAnotherThreadSendsOn) {
  struct Case {
    const char* name;
    bool paired;  // the faulting thread is the partner of a held line file
    int sig;      // what it takes, sent on to the run's thread
    Ending ending;
    const char* firstLine;
    int records;  // in the file after "old"
  };
  static const Case cases[] = {
      {"the partner faults as the held records are written", true, SIGSEGV, exited(174),
       "varnel: severe (174): SIGSEGV, segmentation fault occurred", 3},
      {"another thread aborts as signals are deferred", false, SIGABRT, killedBy(SIGABRT),
       "varnel: error (76): Abort trap signal", 2},
  };
  static const std::string record =
      std::string("\x20\0\0\0\x01\x02\x03", 7) + std::string(29, '\0') + std::string("\x20\0\0\0", 4);
  static std::string path;
  path = ::testing::TempDir() + "signal_handlers_end_" + std::to_string(::getpid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream existing(path);
      existing << "old";
    }
    static const Case* current;
    current = &c;
    static std::atomic<int> go{0};
    const ChildRun run = runInChild([] {
      installHandlers();
      UnitConnection& lines = heldLineUnit(path, 2 * 40, 2);
      static const auto fault = [](void*) -> void* {
        while (go.load() == 0) ::usleep(1000);
        if (current->sig == SIGABRT) std::abort();
        writeThroughNull();
        return nullptr;
      };
      // One record converted into the partner's block, then a fault before
      // its write.
      const auto partner = [](std::uint32_t, std::int64_t, std::size_t, unsigned char* out,
                              std::atomic<std::size_t>& framed) {
        std::memcpy(out, record.data(), record.size());
        framed.store(record.size());
        (void)fault(nullptr);
      };
      pthread_t thread;
      if (current->paired ? !pairHeldOutput(*lines.held, 40, 1, partner)
                          : ::pthread_create(&thread, nullptr, fault, nullptr) != 0)
        ::_exit(3);
      sigset_t held;
      sigemptyset(&held);
      sigaddset(&held, current->sig);
      ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
      go.store(1);
      const int self = static_cast<int>(::syscall(SYS_gettid));
      for (int i = 0; i < 30000 && !(otherThreadParked() && pendingFor(self, current->sig)); ++i) ::usleep(1000);
      if (!otherThreadParked()) ::_exit(6);
      if (writeHeldOutput(*lines.held) != 0) ::_exit(7);
      deferSignalsToExit();
      say("committed\n");
      ::_exit(0);
    });
    EXPECT_EQ(run.ending, c.ending) << run.errorText;
    EXPECT_TRUE(run.errorText.starts_with(c.firstLine + std::string("\n") + kTracebackHeader + "\n"))
        << run.errorText;
    EXPECT_EQ(run.errorText.find("committed"), std::string::npos) << run.errorText;
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string expected = "old";
    for (int i = 0; i < c.records; ++i) expected += record;
    EXPECT_EQ(text.str(), expected);
  }
  std::remove(path.c_str());
}

// The run's thread faults while another thread, which faulted first, still
// prepares its report: that report is made, with its status, and the held
// records are written as for any report.
TEST(SignalHandlersTest, RunsThreadsFaultWhileAnotherThreadPreparesItsReport) {
  const ChildRun run = runInChild([] {
    installHandlers();
    registerOpenUnits({[] {
      say("closed\n");
      return CloseFailure{};
    }});
    pthread_t thread;
    if (::pthread_create(
            &thread, nullptr,
            [](void*) -> void* {
              divideByZero();
              return nullptr;
            },
            nullptr) != 0)
      ::_exit(3);
    // At once when it has claimed the handlers, while it builds its
    // traceback; a thread that never claims them fails the child.
    const std::time_t limit = std::time(nullptr) + 30;
    for (unsigned i = 1; !otherThreadParked(); ++i)
      if (i % 4096 == 0 && std::time(nullptr) > limit) ::_exit(6);
    writeThroughNull();
    ::_exit(4);
  });
  EXPECT_EQ(run.ending, exited(75)) << run.errorText;
  const std::string expected =
      std::string("varnel: severe (75): floating-point exception (SIGFPE)\n") + kTracebackHeader + "\n";
  ASSERT_TRUE(run.errorText.starts_with(expected)) << run.errorText;
  const std::vector<std::string> lines = ChildRun{run.ending, run.errorText.substr(expected.size())}.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].substr(29, 17), padded("divideByZero")) << run.errorText;
  EXPECT_EQ(lines.back(), "closed") << run.errorText;
  EXPECT_EQ(reports(run.errorText), 1) << run.errorText;
}

TEST(SignalHandlersTest, SignalsWithoutHandlersKeepTheirDefaultOrIgnoredAction) {
  struct Case {
    const char* name;
    void (*body)();
    Ending ending;
    std::vector<int> ignoredAtStart = {};
  };
  const Case cases[] = {
      {"SIGINT, SIGQUIT and unreported signals ignored at start (nohup)",
       [] {
         installHandlers();
         for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGPIPE, SIGRTMIN}) std::raise(sig);
       },
       exited(0), {SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGPIPE, SIGRTMIN}},
      {"a write beyond the file size limit fails, also without handlers",
       [] {
         ::setenv("VARNEL_NO_SIGNAL_HANDLERS", "1", 1);
         installHandlers();
         const rlimit small{0, 0};
         ::setrlimit(RLIMIT_FSIZE, &small);
         FILE* f = std::tmpfile();
         if (f == nullptr || ::write(::fileno(f), "x", 1) != -1 || errno != EFBIG) ::_exit(3);
       },
       exited(0)},
      {"broken pipe",
       [] {
         installHandlers();
         int fds[2];
         if (::pipe(fds) != 0) ::_exit(2);
         ::close(fds[0]);
         (void)::write(fds[1], "x", 1);
       },
       killedBy(SIGPIPE)},
      {"VARNEL_NO_SIGNAL_HANDLERS=1",
       [] {
         ::setenv("VARNEL_NO_SIGNAL_HANDLERS", "1", 1);
         installHandlers();
         std::raise(SIGTERM);
       },
       killedBy(SIGTERM)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RunOptions o;
    o.ignoredSignals = c.ignoredAtStart;
    const ChildRun run = runInChild(c.body, o);
    EXPECT_EQ(run.ending, c.ending);
    EXPECT_EQ(run.errorText, "");
  }
}

// A signal sent from outside while the allocator is at work waits until the
// allocation is over; a fault of the run itself cannot wait.
TEST(SignalHandlersTest, AsynchronousSignalsWaitForTheAllocator) {
  struct Case {
    const char* name;
    void (*body)();
    bool held;
    Ending ending;
    const char* firstReport;
  };
  const Case cases[] = {
      {"SIGTERM by kill",
       [] {
         installHandlers();
         enterAllocation();
         ::kill(::getpid(), SIGTERM);
         say("held\n");
         leaveAllocation();
         say("resumed\n");
       },
       true, exited(1), "varnel: error (78): process killed (SIGTERM)"},
      {"SIGABRT by kill",
       [] {
         installHandlers();
         enterAllocation();
         ::kill(::getpid(), SIGABRT);
         say("held\n");
         leaveAllocation();
       },
       true, killedBy(SIGABRT), "varnel: error (76): Abort trap signal"},
      {"SIGINT in a nested allocation",
       [] {
         installHandlers();
         enterAllocation();
         enterAllocation();
         ::kill(::getpid(), SIGINT);
         leaveAllocation();
         say("held\n");
         leaveAllocation();
       },
       true, exited(1), "varnel: error (69): process interrupted (SIGINT)"},
      {"abort() from within",
       [] {
         installHandlers();
         enterAllocation();
         std::abort();
       },
       false, killedBy(SIGABRT), "varnel: error (76): Abort trap signal"},
      {"SIGSEGV",
       [] {
         installHandlers();
         enterAllocation();
         writeThroughNull();
       },
       false, exited(174), "varnel: severe (174): SIGSEGV, segmentation fault occurred"},
      {"SIGHUP by kill, unreported",
       [] {
         installHandlers();
         enterAllocation();
         ::kill(::getpid(), SIGHUP);
         say("held\n");
         leaveAllocation();
         say("resumed\n");
       },
       true, killedBy(SIGHUP), nullptr},
      {"real-time signal by sigqueue, unreported",
       [] {
         installHandlers();
         enterAllocation();
         ::sigqueue(::getpid(), SIGRTMIN + 3, sigval{});
         say("held\n");
         leaveAllocation();
         say("resumed\n");
       },
       true, killedBy(SIGRTMIN + 3), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildRun run = runInChild(c.body);
    EXPECT_EQ(run.ending, c.ending);
    if (c.firstReport == nullptr) {
      EXPECT_EQ(run.errorText, "held\n");
      continue;
    }
    const std::string expected = (c.held ? std::string("held\n") : std::string()) + c.firstReport + "\n" + kTracebackHeader;
    EXPECT_TRUE(run.errorText.starts_with(expected)) << run.errorText;
    EXPECT_EQ(run.errorText.find("resumed"), std::string::npos);
  }
}

// A signal that lands while the run writes out its held records (here after
// half of them went out) ends with all of them in the file: the handler
// writes the held range again at its offset. It ends by its own default
// action.
TEST(SignalHandlersTest, UnreportedSignalWhileHeldRecordsAreWrittenLeavesWholeRecords) {
  static std::string path;
  path = ::testing::TempDir() + "signal_handlers_held_" + std::to_string(::getpid());
  {
    std::ofstream existing(path);
    existing << "old";
  }
  const ChildRun run = runInChild([] {
    installHandlers();
    UnitConnection& c = heldLineUnit(path, 4096, 3);
    // The run's write of the held records, cut short after 50 bytes.
    if (::pwrite(c.descriptor, c.held->records, 50, c.held->start) != 50) ::_exit(3);
    std::raise(SIGUSR1);
    ::_exit(4);
  });
  EXPECT_EQ(run.ending, killedBy(SIGUSR1));
  EXPECT_EQ(run.errorText, "");
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string record = std::string("\x20\0\0\0\x01\x02\x03", 7) + std::string(29, '\0') + std::string("\x20\0\0\0", 4);
  EXPECT_EQ(text.str(), "old" + record + record + record);
  std::remove(path.c_str());
}

// A fault in a busy handler ends the run at once, but not in the middle of
// a record: while a second thread may write blocks of a held line file,
// whatever write the process ends in (here a torn one) is cut back to the
// whole records.
TEST(SignalHandlersTest, FaultInTheBusyHandlerLeavesThePairedFileOnWholeRecords) {
  static std::string path;
  path = ::testing::TempDir() + "signal_handlers_paired_" + std::to_string(::getpid());
  {
    std::ofstream existing(path);
    existing << "old";
  }
  static const std::string record =
      std::string("\x20\0\0\0\x01\x02\x03", 7) + std::string(29, '\0') + std::string("\x20\0\0\0", 4);
  const ChildRun run = runInChild([] {
    installHandlers();
    UnitConnection& c = heldLineUnit(path, 2 * 40, 2);
    // A partner with an empty block that waits for its turn.
    const auto partner = [](std::uint32_t, std::int64_t, std::size_t, unsigned char*, std::atomic<std::size_t>&) {};
    if (!pairHeldOutput(*c.held, 40, 1, partner)) ::_exit(3);
    static int descriptor;
    descriptor = c.descriptor;
    registerOpenUnits({[] {
      const std::string torn = record + record.substr(0, 13);
      if (::pwrite(descriptor, torn.data(), torn.size(), 3) != static_cast<ssize_t>(torn.size())) ::_exit(5);
      writeThroughNull();
      return CloseFailure{};
    }});
    std::raise(SIGTERM);
    ::_exit(4);
  });
  EXPECT_EQ(run.ending, exited(174));
  EXPECT_TRUE(run.errorText.starts_with("varnel: error (78)")) << run.errorText;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "old" + record);
  std::remove(path.c_str());
}

TEST(SignalHandlersTest, Fort0TakesTheSignalDiagnostic) {
  static std::string path;
  path = ::testing::TempDir() + "signal_handlers_fort0_" + std::to_string(::getpid());
  {
    std::ofstream existing(path);
    existing << "earlier\n";
  }
  const ChildRun run = runInChild([] {
    ::setenv("FORT0", (" " + path + " ").c_str(), 1);
    installHandlers();
    std::raise(SIGTERM);
  });
  EXPECT_EQ(run.ending, exited(1));
  EXPECT_EQ(run.errorText, "");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(text.str().starts_with("earlier\nvarnel: error (78): process killed (SIGTERM)\n" + kTracebackHeader + "\n"))
      << text.str();
  std::remove(path.c_str());
}

}  // namespace
}  // namespace varnel
