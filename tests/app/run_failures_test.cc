// Whole runs of the real binary that fail: each numbered failure, its
// diagnostic, its exit status, and files left as they were.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "io/units.h"
#include "support/diagnostics.h"
#include "support/run_fixtures.h"
#include "support/sanitizer.h"

namespace varnel::testing {
namespace {

TEST(RunFailureTest, MissingFileStopsTheRunAtItsUnitInOpeningOrder) {
  struct Case {
    std::vector<std::string> missing;
    int unit;
  };
  const Case cases[] = {
      {{"fort.11", "fort.12"}, 11}, {{"fort.12", "fort.14"}, 12}, {{"fort.14", "fort.93"}, 14},
      {{"fort.93"}, 93},
  };
  for (const Case& c : cases) {
    SmallRun f;
    for (const std::string& name : c.missing) ::unlink(f.dir.file(name).c_str());
    const auto before = f.snapshot();
    RunResult r = runVarnel(f.dir);
    const std::string path = f.dir.file("fort." + std::to_string(c.unit));
    expectDiagnostic(r, 29, "file not found, unit " + std::to_string(c.unit) + ", file " + path,
                     "No such file or directory");
    EXPECT_EQ(f.snapshot(), before);
    EXPECT_EQ(r.out, "");
  }
}

// Started through the dynamic loader, the program is not the file that the
// kernel ran: its routines are still named from its own symbols.
TEST(RunFailureTest, TracebackThroughTheLoaderNamesTheSameRoutines) {
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  if (::access(loader.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << loader;
  SmallRun f;
  ::unlink(f.list.c_str());
  const RunResult direct = runVarnel(f.dir);
  RunOptions o;
  o.args = {varnelPath()};
  const RunResult loaded = runProgram(loader, f.dir.path(), {}, o);
  EXPECT_EQ(loaded.exitStatus, direct.exitStatus);
  const std::vector<std::string> a = linesOf(direct.err), b = linesOf(loaded.err);
  ASSERT_EQ(a.size(), b.size()) << loaded.err;
  int named = 0;
  for (std::size_t i = 3; i < a.size(); ++i) {
    // Image and PC aside (the loader's image is the process's file).
    EXPECT_EQ(b[i].substr(29), a[i].substr(29)) << loaded.err;
    named += a[i].substr(29, 7) != "Unknown";
  }
  EXPECT_GE(named, 3) << direct.err;
}

TEST(RunFailureTest, BadControlFilesFailAtTheReadAndStayAsTheyWere) {
  SmallRun model;
  const std::string good = readFile(model.control);
  struct Case {
    const char* what;
    std::string bytes;
    int number;
    const char* text;
  };
  const Case cases[] = {
      {"empty", "", 24, "end-of-file during read"},
      {"three bytes", "\x20\x0b\x00", 24, "end-of-file during read"},
      {"length word only", word(2848), 24, "end-of-file during read"},
      {"record cut inside its body", good.substr(0, 1000), 39, "error during read"},
      {"short body", word(100) + std::string(100, 'x') + word(100), 67,
       "input statement requires too much data"},
      {"end-file record", word(1) + "\x1a" + word(1), 24, "end-of-file during read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmallRun f;
    writeFile(f.control, c.bytes);
    const auto before = f.snapshot();
    RunResult r = runVarnel(f.dir);
    // None of these comes from a failing system call: no system-error line.
    expectDiagnostic(r, c.number, std::string(c.text) + ", unit 93, file " + f.control);
    EXPECT_EQ(f.snapshot(), before);
  }
}

TEST(RunFailureTest, ControlValuesWithoutAGridIndexOrWindowEndAreRefusedBeforeTheSearch) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double wlbeg, ratiolg;
    int number;
    const char* text;
    double wlend = 600.0;
  };
  const Case cases[] = {
      {0.0, 2e-6, 95, "control record WLBEG is not a positive number"},
      {-5.0, 2e-6, 95, "control record WLBEG is not a positive number"},
      {nan, 2e-6, 95, "control record WLBEG is not a positive number"},
      {inf, 2e-6, 95, "control record WLBEG is not a positive number"},
      {500.0, 0.0, 96, "control record RATIOLG is not a positive number"},
      {500.0, -2e-6, 96, "control record RATIOLG is not a positive number"},
      {500.0, nan, 96, "control record RATIOLG is not a positive number"},
      {500.0, 1e-300, 97, "control record puts the grid start beyond the 32-bit index range"},
      {1e-300, 1e-7, 97, "control record puts the grid start beyond the 32-bit index range"},
      // A NaN ceiling stops nothing: the run would append the whole list.
      {500.0, 2e-6, 99, "control record WLEND is not a number", nan},
      {500.0, 2e-6, 99, "control record WLEND is not a number", -nan},
      {nan, 2e-6, 95, "control record WLBEG is not a positive number", nan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    SmallRun f;
    ControlRecord control = controlFor(c.wlbeg, c.wlend, 1, c.ratiolg);
    f.writeControl(control);
    const auto before = f.snapshot();
    RunResult r = runVarnel(f.dir);
    expectDiagnostic(r, c.number, std::string(c.text) + ", unit 93, file " + f.control);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(f.snapshot(), before);
  }
}

TEST(RunFailureTest, SourceListThatIsTooShortFailsAtTheLastRecord) {
  SmallRun f;
  writeSparseList(f.list, kSmallRunFirst, {}, kFullListBytes - 8);
  const auto before = f.snapshot();
  RunResult r = runVarnel(f.dir);
  expectDiagnostic(r, 36, "attempt to access non-existent record, unit 11, file " + f.list);
  EXPECT_EQ(f.snapshot(), before);
  EXPECT_EQ(linesOf(r.out).size(), 1u);  // the first-record line only
}

// The line buffer (VARNEL_BUFFER) is a column of the failures that come
// after lines were appended: held lines are written out whole before the
// diagnostic, in either mode.
const char* const kBufferModes[] = {nullptr, "1M"};

EnvVars inBufferMode(const char* buffer, EnvVars env = {}) {
  if (buffer) env.emplace_back("VARNEL_BUFFER", buffer);
  return env;
}

TEST(RunFailureTest, TornLastRecordIsNeverCompletedIntoALine) {
  for (const char* buffer : kBufferModes) {
    SCOPED_TRACE(buffer ? buffer : "default mode");
    SmallRun f;
    std::vector<SourceLineRecord> tail;
    for (std::int32_t i = 0; i < 30; ++i) tail.push_back({12429000 + 100 * i, 1, -2});
    padSoSearchEndsOn(tail, 0);
    writeSparseList(f.list, kSmallRunFirst, tail, kFullListBytes - 4);  // 527,298,844 bytes
    ControlRecord c = controlFor(499.0, 20000.0, 1);
    f.writeControl(c);
    const auto before = f.snapshot();
    RunResult r = runVarnel(f.dir, inBufferMode(buffer));
    expectDiagnostic(r, 36, "attempt to access non-existent record, unit 11, file " + f.list);
    // Every line before the torn record is there, whole; the control file is untouched.
    EXPECT_EQ(readFile(f.lines).substr(0, before.at(f.lines).size()), before.at(f.lines));
    EXPECT_EQ(fileSize(f.lines) - static_cast<std::int64_t>(before.at(f.lines).size()),
              40 * static_cast<std::int64_t>(tail.size() - 1));
    EXPECT_EQ(readFile(f.control), before.at(f.control));
  }
}

TEST(RunFailureTest, FullDiskOnTheLineFileFails38AndKeepsTheControlFile) {
  for (const char* buffer : kBufferModes) {
    SCOPED_TRACE(buffer ? buffer : "default mode");
    SmallRun f;
    const auto before = f.snapshot();
    RunResult r = runVarnel(f.dir, inBufferMode(buffer, {{"FORT12", "/dev/full"}}));
    expectDiagnostic(r, 38, "error during write, unit 12, file /dev/full", "No space left on device");
    EXPECT_EQ(f.snapshot(), before);
  }
}

// A socket file, left behind by a server that has gone.
void makeSocketFile(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// No open waits: a FIFO without a reader or writer is refused at once.
TEST(RunFailureTest, UnusableFilesFailAtTheirOpenWithoutBlocking) {
  SmallRun f;
  const std::string fifo = f.dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket = f.dir.file("socket");
  makeSocketFile(socket);
  std::string overlong(4101, 'n');  // not "/" + string: g++ 12 warns falsely of overlapping copies
  overlong[0] = '/';
  struct Case {
    EnvVars env;
    int number;
    std::string line;
    std::string systemError;
  };
  const Case cases[] = {
      {{{"FORT11", "fort.12/x"}}, 43, kMessage43 + ", unit 11, file " + f.dir.file("fort.12/x"),
       "Not a directory"},
      {{{"FORT14", overlong}}, 43, kMessage43 + ", unit 14, file " + overlong, ""},
      {{{"FORT11", fifo}}, 51, "inconsistent file organization, unit 11, file " + fifo, ""},
      // Records sent into a pipe or socket would be lost; the run holding
      // both ends of a FIFO would read its own control record back.
      {{{"FORT12", fifo}}, 51, "inconsistent file organization, unit 12, file " + fifo, ""},
      {{{"FORT93", fifo}}, 51, "inconsistent file organization, unit 93, file " + fifo, ""},
      {{{"FORT12", socket}}, 51, "inconsistent file organization, unit 12, file " + socket, ""},
      {{{"FORT11", socket}}, 51, "inconsistent file organization, unit 11, file " + socket, ""},
      // Seekable and endless, yet no list of records: a run over its zeros
      // would find no window and still succeed.
      {{{"FORT11", "/dev/zero"}}, 51, "inconsistent file organization, unit 11, file /dev/zero", ""},
      {{{"FORT11", "/dev/urandom"}}, 51, "inconsistent file organization, unit 11, file /dev/urandom", ""},
      // "~/" with no home to take stays as given, rather than a name at the root.
      {{{"FORT11", " ~/list "}, {"HOME", ""}}, 43, kMessage43 + ", unit 11, file ~/list", ""},
      {{{"FORT93", "~/fort.93"}, {"HOME", ""}}, 43, kMessage43 + ", unit 93, file ~/fort.93", ""},
      {{{"FOR_PRINT", "~/console"}, {"HOME", ""}}, 43, kMessage43 + ", unit -1, file ~/console", ""},
      {{{"FOR_PRINT", fifo}}, 42, "no such device, unit -1, file " + fifo,
       "No such device or address"},
      {{{"FORT0", fifo}, {"FORT93", "missing"}}, 29, "file not found, unit 93, file " + f.dir.file("missing"),
       "No such file or directory"},
  };
  RunOptions o;
  o.timeoutSeconds = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    const auto before = f.snapshot();
    RunResult r = runVarnel(f.dir, c.env, o);
    EXPECT_FALSE(r.timedOut);
    expectDiagnostic(r, c.number, c.line, c.systemError);
    EXPECT_EQ(f.snapshot(), before);
  }
  {
    SCOPED_TRACE("HOME unset");
    RunOptions noHome = o;
    noHome.unset = {"HOME"};
    const auto before = f.snapshot();
    RunResult r = runVarnel(f.dir, {{"FORT12", "~/lines"}}, noHome);
    expectDiagnostic(r, 43, kMessage43 + ", unit 12, file ~/lines");
    EXPECT_EQ(f.snapshot(), before);
  }
}

TEST(RunFailureTest, FileLockedByAnotherProcessFails269WithoutTouchingAnything) {
  for (int unit : {11, 12, 93}) {
    SCOPED_TRACE(unit);
    SmallRun f;
    const std::string path = f.dir.file("fort." + std::to_string(unit));
    LockHolder holder(path, F_WRLCK, 1, 4);
    ASSERT_GT(holder.pid, 0);
    const auto before = f.snapshot();
    RunResult r = runVarnel(f.dir);
    expectDiagnostic(r, 269,
                     "An other process has this file locked for shared/exclusive use, unit " +
                         std::to_string(unit) + ", file " + path,
                     "Resource temporarily unavailable");
    EXPECT_EQ(r.exitStatus, 13);
    EXPECT_EQ(f.snapshot(), before);
  }
}

// A line file that keeps nothing has no records to guard: another process's
// lock on /dev/null does not stop a run that discards its lines there.
TEST(RunFailureTest, ADeviceThatKeepsNothingIsNotLocked) {
  SmallRun f;
  LockHolder holder("/dev/null", F_WRLCK, 1, 4);
  ASSERT_GT(holder.pid, 0);
  RunResult r = runVarnel(f.dir, {{"FORT12", "/dev/null"}, {"FORT14", "/dev/null"}});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.out.find("        29 LINES WRITTEN ON TAPE 12"), std::string::npos) << r.out;
}

// Permission tests need a user whom the permission bits bind; CI runs as root.
RunResult runUnprivileged(const RunFiles& f) {
  if (::geteuid() != 0) return runVarnel(f.dir);
  ::chmod(f.dir.path().c_str(), 0777);
  RunOptions o;
  o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", std::getenv("VARNEL_BIN")};
  return runProgram("/usr/bin/setpriv", f.dir.path(), {}, o);
}

// A root whose directories bar that user (a chroot made with mode 0700, say)
// cannot run these tests at all.
bool unprivilegedUserCanRunVarnel() {
  if (::geteuid() != 0) return true;
  RunOptions o;
  o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", std::getenv("VARNEL_BIN"), "--version"};
  return runProgram("/usr/bin/setpriv", "/", {}, o).exitStatus == 0;
}

TEST(RunFailureTest, ReadOnlyFilesFailOnlyWhenWrittenTo) {
  if (!unprivilegedUserCanRunVarnel())
    GTEST_SKIP() << "user 65534 cannot run " << std::getenv("VARNEL_BIN") << " here (a directory on its path bars it)";
  {
    SCOPED_TRACE("read-only line file: 47 at the first line, control file untouched");
    SmallRun f;
    for (const std::string& p : {f.list, f.spare, f.control}) ::chmod(p.c_str(), 0666);
    ::chmod(f.lines.c_str(), 0444);
    const auto before = f.snapshot();
    RunResult r = runUnprivileged(f);
    expectDiagnostic(r, 47, "write to READONLY file, unit 12, file " + f.lines);
    EXPECT_EQ(f.snapshot(), before);
  }
  {
    SCOPED_TRACE("read-only line and spare files, a window with no line: success");
    SmallRun f;
    f.writeControl(controlFor(100.0, 200.0, 1));
    for (const std::string& p : {f.list, f.control}) ::chmod(p.c_str(), 0666);
    ::chmod(f.lines.c_str(), 0444);
    ::chmod(f.spare.c_str(), 0444);
    RunResult r = runUnprivileged(f);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
  }
  {
    SCOPED_TRACE("read-only control file: read, then 47 at the rewrite; the lines stay");
    SmallRun f;
    for (const std::string& p : {f.list, f.spare, f.lines}) ::chmod(p.c_str(), 0666);
    ::chmod(f.control.c_str(), 0444);
    const std::string control = readFile(f.control);
    RunResult r = runUnprivileged(f);
    expectDiagnostic(r, 47, "write to READONLY file, unit 93, file " + f.control);
    EXPECT_EQ(readFile(f.control), control);
    EXPECT_EQ(fileSize(f.lines), 4 + 9 + 4 + 40 * 20);
  }
  {
    SCOPED_TRACE("unreadable source list: 9");
    SmallRun f;
    ::chmod(f.list.c_str(), 0);
    RunResult r = runUnprivileged(f);
    expectDiagnostic(r, 9, "permission to access file denied, unit 11, file " + f.list,
                     "Permission denied");
  }
}

TEST(RunFailureTest, SecondRunOnABusyLineFileFails269AndTheFirstCompletes) {
  RunFiles f;
  f.useSharedList();
  // About a million lines: long enough to be caught appending.
  f.writeControl(controlFor(1000.0, 1050.0, 1));
  RunFiles other;
  other.useSharedList();
  other.writeControl(controlFor(1000.0, 1050.0, 1));
  const std::string otherControl = readFile(other.control);

  RunResult second;
  RunOptions o;
  o.whileRunning = [&](pid_t) {
    while (fileSize(f.lines) < 40 * 1000) ::usleep(1000);
    second = runVarnel(other.dir, {{"FORT12", f.lines}});
  };
  RunResult first = runVarnel(f.dir, {}, o);
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  expectDiagnostic(second, 269,
                   "An other process has this file locked for shared/exclusive use, unit 12, file " +
                       f.lines,
                   "Resource temporarily unavailable");
  EXPECT_EQ(readFile(other.control), otherControl);
  const std::vector<std::string> out = linesOf(first.out);
  const std::int64_t appended = std::stoll(out[out.size() - 3]);
  EXPECT_EQ(fileSize(f.lines), 40 * appended);
  EXPECT_EQ(toolkit::loadControlFile(f.control).record.NLINES, appended);
}

// Under a file size limit the write that crosses it fails with EFBIG and
// ends the run with 38 like a full disk: the line file is cut back to whole
// records, the control record stays as it was. The limit falls inside a
// record, in both modes, also with the handlers switched off.
TEST(RunFailureTest, FileSizeLimitInsideALineEndsWith38AndLeavesWholeRecords) {
  struct Case {
    const char* buffer;
    const char* noHandlers;
  };
  const std::int64_t old = 400, whole = 1000;
  for (const Case& c : {Case{"0", "0"}, Case{"0", "1"}, Case{"4096", "0"}, Case{"1M", "0"}}) {
    SCOPED_TRACE(std::string(c.buffer) + " " + c.noHandlers);
    RunFiles f;
    f.useSharedList();
    writeFile(f.lines, framedRecord(std::string(static_cast<std::size_t>(old - 8), 'L')));
    f.writeControl(controlFor(400.0, 9000.0, 0));
    const std::string control = readFile(f.control);
    RunOptions o;
    o.limits = {{RLIMIT_FSIZE, old + 40 * whole + 17}};
    RunResult r = runVarnel(f.dir, {{"VARNEL_BUFFER", c.buffer}, {"VARNEL_NO_SIGNAL_HANDLERS", c.noHandlers}}, o);
    EXPECT_EQ(r.termSignal, 0);
    expectDiagnostic(r, 38, "error during write, unit 12, file " + f.lines, std::strerror(EFBIG));
    const std::string lines = readFile(f.lines);
    ASSERT_EQ(static_cast<std::int64_t>(lines.size()), old + 40 * whole);
    EXPECT_EQ(lines.substr(0, old), framedRecord(std::string(old - 8, 'L')));
    for (std::size_t at = old; at < lines.size(); at += 40)
      ASSERT_EQ(lines.substr(at, 4) + lines.substr(at + 36, 4), std::string("\x20\0\0\0\x20\0\0\0", 8)) << at;
    EXPECT_EQ(readFile(f.control), control);
  }
}

// The limit falls inside the rewritten control record: the old record is
// put back, not left mixed with the new one.
TEST(RunFailureTest, FileSizeLimitInsideTheControlRewriteEndsWith38AndKeepsTheOldRecord) {
  SmallRun f;
  ControlRecord c = controlFor(100.0, 200.0, 1);  // above the list: nothing appended
  c.NLINES = 9;
  f.writeControl(c);
  const auto before = f.snapshot();
  RunOptions o;
  o.limits = {{RLIMIT_FSIZE, 2000}};
  RunResult r = runVarnel(f.dir, {}, o);
  EXPECT_EQ(r.termSignal, 0);
  expectDiagnostic(r, 38, "error during write, unit 93, file " + f.control, std::strerror(EFBIG));
  EXPECT_EQ(f.snapshot(), before);
}

const std::string kOutOfMemory = "varnel: severe (41): insufficient virtual memory\n" + kTracebackHeader + "\n";

// A line buffer larger than the address space allows ends the run with 41
// before anything is read or written.
TEST(RunFailureTest, LineBufferBeyondTheAddressSpaceEndsWith41) {
  if (underSanitizer()) GTEST_SKIP() << "the sanitizer runtime needs more address space than any small limit";
  SmallRun f;
  const auto before = f.snapshot();
  RunOptions o;
  o.limits = {{RLIMIT_AS, std::int64_t{200} << 20}};
  RunResult r = runVarnel(f.dir, {{"VARNEL_BUFFER", "1024M"}}, o);
  EXPECT_EQ(r.exitStatus, 41) << r.err;
  EXPECT_EQ(r.err.substr(0, kOutOfMemory.size()), kOutOfMemory);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(f.snapshot(), before);
}

// Address-space limits from far too small up to enough: wherever the run's
// own code gets to run and memory then runs out, it ends with 41 and a
// diagnostic, never with an abort. Below that the program never starts: the
// loader refuses (127) or the kernel cannot set up the process (SIGSEGV
// before any handler exists).
TEST(RunFailureTest, EveryAllocationFailureAtStartEndsWith41) {
  if (underSanitizer()) GTEST_SKIP() << "the sanitizer runtime needs more address space than any small limit";
  int neverStarted = 0, outOfMemory = 0;
  bool succeeded = false;
  for (std::int64_t limit = std::int64_t{1} << 20; !succeeded && limit < (std::int64_t{64} << 20);
       limit += 16 << 10) {
    SCOPED_TRACE(limit);
    SmallRun f;
    const auto before = f.snapshot();
    RunOptions o;
    o.limits = {{RLIMIT_AS, limit}};
    RunResult r = runVarnel(f.dir, {}, o);
    if (r.exitStatus == 0) {
      succeeded = true;
      EXPECT_GT(fileSize(f.lines), static_cast<std::int64_t>(before.at(f.lines).size()));
      continue;
    }
    EXPECT_EQ(f.snapshot(), before);
    if (r.exitStatus == 127 || r.termSignal == SIGSEGV) {
      ++neverStarted;
      // No line of the run's own (the loader's names the program by its path).
      EXPECT_FALSE(r.err.starts_with("varnel: ") || r.err.find("\nvarnel: ") != std::string::npos) << r.err;
      continue;
    }
    ASSERT_EQ(r.exitStatus, 41) << r.err << " (signal " << r.termSignal << ")";
    EXPECT_EQ(r.err.substr(0, kOutOfMemory.size()), kOutOfMemory);
    ++outOfMemory;
  }
  EXPECT_TRUE(succeeded);
  EXPECT_GT(neverStarted, 0);
  EXPECT_GT(outOfMemory, 0);
}

}  // namespace
}  // namespace varnel::testing
