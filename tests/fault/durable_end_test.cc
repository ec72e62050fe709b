// The end of a run: its lines are stored before the count that covers them
// is rewritten, the new control file is stored and renamed over the old one
// and the directory stored before the run exits with status 0, and no signal
// comes between the rewrite of the control record and its end. Real runs
// with the fault shim preloaded, which logs, fails and stalls single calls.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "support/run_fixtures.h"
#include "support/shim_log.h"
#include "support/stalled_call.h"

namespace varnel::testing {
namespace {

using Call = ShimCall;

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The descriptor the run opened `path` on (path as the log shows it).
int fdOf(const std::vector<Call>& calls, const std::string& path) {
  for (const Call& c : calls)
    if (c.name.rfind("open", 0) == 0 && endsWith(c.detail, path)) return c.fd;
  return -1;
}

// The new control file is made beside the old one under a name of its own.
constexpr const char* kTemporaryPrefix = ".fort.93.varnel-new.";

bool isTemporary(const std::string& name) { return name.rfind(kTemporaryPrefix, 0) == 0; }

int temporaryFd(const std::vector<Call>& calls) {
  for (const Call& c : calls)
    if (c.name == "openat" && isTemporary(c.detail)) return c.fd;
  return -1;
}

// The names a run left in its directory that no run of its own makes.
std::vector<std::string> temporariesIn(const ScratchDir& dir) {
  std::vector<std::string> left;
  for (const std::string& e : dir.entries())
    if (isTemporary(e)) left.push_back(e);
  return left;
}

std::string realPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  const std::string resolved = real ? real : "";
  std::free(real);
  return resolved;
}

std::uint64_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

bool isWrite(const Call& c) { return c.name == "write" || c.name == "pwrite"; }
bool isSync(const Call& c) {
  return c.name == "fsync" || c.name == "fdatasync" || c.name == "sync_file_range" || c.name == "syncfs";
}

struct EndCase {
  const char* name;
  EnvVars env;
  bool linesAppended;    // the window has lines and unit 12 stores them
  bool windowAboveList;  // nothing to convert at all
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

// The small run of run_fixtures.h: 20 lines after "old lines".
struct EndRun : SmallRun {
  explicit EndRun(bool windowAboveList) {
    if (windowAboveList) {
      ControlRecord c = controlFor(100.0, 200.0, 1);
      c.NLINES = 9;
      writeControl(c);
    }
  }
  std::string log() const { return dir.file("calls.log"); }
  RunResult run(const EnvVars& env, const EnvVars& faults = {}, const RunOptions& options = {}) const {
    EnvVars all = env;
    all.emplace_back("LD_PRELOAD", VARNEL_FAULT_SHIM);
    all.emplace_back("VARNEL_FAULT_COUNT", log());
    all.insert(all.end(), faults.begin(), faults.end());
    return runVarnel(dir, all, options);
  }
};

class SyncOrderTest : public ::testing::TestWithParam<EndCase> {};

// Last write of the line file, its sync, the new control file's write, its
// sync, the rename, the directory's sync, then only the unlocks and closes
// of the exit; one sync a file, nothing per line, none of a file that keeps
// no bytes, and the old control file not written at all.
TEST_P(SyncOrderTest, LinesStoredThenTheCountThenExit) {
  if (!shimBuilt()) GTEST_SKIP() << "no fault shim in a sanitizer build";
  const EndCase& k = GetParam();
  EndRun f(k.windowAboveList);
  const std::string linesBefore = readFile(f.lines);
  RunResult r = f.run(k.env);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const std::vector<Call> calls = shimCalls(readFile(f.log()));

  const bool devNull = std::any_of(k.env.begin(), k.env.end(), [](const auto& v) { return v.first == "FORT12"; });
  const int lines = fdOf(calls, devNull ? "/dev/null" : "/fort.12");
  const int control = fdOf(calls, "/fort.93");
  const int temporary = temporaryFd(calls);
  int directory = -1;
  for (const Call& c : calls)
    if (c.name == "open" && c.detail == realPath(f.dir.path())) directory = c.fd;
  ASSERT_GE(lines, 0);
  ASSERT_GE(control, 0);
  ASSERT_GE(temporary, 0);
  ASSERT_GE(directory, 0);

  std::vector<std::size_t> lineSyncs, temporarySyncs, directorySyncs, renames;
  std::size_t lastLineWrite = 0, temporaryWrite = 0;
  bool lineWritten = false;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    if (isSync(c)) {
      if (c.fd == lines) {
        EXPECT_EQ(c.name, "fdatasync");
        lineSyncs.push_back(i);
      } else if (c.fd == temporary) {
        // The new file's owner and mode are published by the rename too.
        EXPECT_EQ(c.name, "fsync");
        temporarySyncs.push_back(i);
      } else if (c.fd == directory) {
        EXPECT_EQ(c.name, "fsync");
        directorySyncs.push_back(i);
      } else {
        ADD_FAILURE() << "a sync of descriptor " << c.fd;
      }
    }
    if (c.fd == lines && isWrite(c)) {
      lastLineWrite = i;
      lineWritten = true;
    }
    if (c.fd == temporary && isWrite(c)) {
      EXPECT_EQ(temporaryWrite, 0u) << "the new control file in more than one write";
      EXPECT_EQ(c.detail, "2856");
      temporaryWrite = i;
    }
    if (c.fd == control) {
      EXPECT_FALSE(isWrite(c) || c.name == "ftruncate") << "the old control file changed";
    }
    if (c.name.rfind("rename", 0) == 0) {
      EXPECT_EQ(c.fd, directory);
      EXPECT_EQ(c.detail, "fort.93");
      renames.push_back(i);
    }
  }
  ASSERT_GT(temporaryWrite, 0u) << "the control record was not rewritten";

  if (k.linesAppended) {
    ASSERT_TRUE(lineWritten);
    ASSERT_EQ(lineSyncs.size(), 1u);
    EXPECT_GT(lineSyncs[0], lastLineWrite);
    EXPECT_LT(lineSyncs[0], temporaryWrite);
    EXPECT_EQ(readFile(f.lines).size(), linesBefore.size() + 20 * 40);
  } else {
    EXPECT_TRUE(lineSyncs.empty());
  }
  ASSERT_EQ(temporarySyncs.size(), 1u);
  ASSERT_EQ(renames.size(), 1u);
  ASSERT_EQ(directorySyncs.size(), 1u);
  EXPECT_GT(temporarySyncs[0], temporaryWrite);
  EXPECT_GT(renames[0], temporarySyncs[0]);
  EXPECT_GT(directorySyncs[0], renames[0]);
  for (std::size_t i = directorySyncs[0] + 1; i < calls.size(); ++i)
    EXPECT_TRUE(calls[i].name == "close" || (calls[i].name == "fcntl" && calls[i].detail == "unlock"))
        << "after the last sync: " << calls[i].name << " " << calls[i].detail;
  EXPECT_EQ(temporariesIn(f.dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SyncOrderTest,
    ::testing::Values(EndCase{"default", {}, true, false},
                      // Blocks of five lines, every other one written by the second thread.
                      EndCase{"buffered", {{"VARNEL_BUFFER", "200"}}, true, false},
                      EndCase{"buffered_one_thread", {{"VARNEL_BUFFER", "200"}, {"VARNEL_WRITER_THREAD", "0"}}, true,
                              false},
                      EndCase{"line_file_dev_null", {{"FORT12", "/dev/null"}}, false, false},
                      EndCase{"window_above_the_list", {}, false, true}),
    [](const auto& c) { return std::string(c.param.name); });

// A file of unknown kind (no status at its open) that refuses the sync with
// EINVAL is a special file with nothing to store; any other refusal, and
// EINVAL from a regular file (the fault sweep), is a failure.
TEST(SyncRefusalTest, LineFileWithoutStatus) {
  if (!shimBuilt()) GTEST_SKIP() << "no fault shim in a sanitizer build";
  EndRun probe(false);
  ASSERT_EQ(probe.run({}).exitStatus, 0);
  const std::vector<Call> clean = shimCalls(readFile(probe.log()));
  const int lines = fdOf(clean, "/fort.12");
  long status = 0;
  for (const Call& c : clean)
    if (c.fd == lines && c.name == "fstat" && status == 0) status = c.n;
  ASSERT_GT(status, 0);
  // Without a status the open asks the descriptor instead: the numbers
  // after it move, so the sync is found in a run with that fault alone.
  const EnvVars noStatus = {{"VARNEL_FAULT_AT", std::to_string(status)}, {"VARNEL_FAULT_ERRNO", "EOPNOTSUPP"}};
  EndRun shifted(false);
  ASSERT_EQ(shifted.run({}, noStatus).exitStatus, 0);
  long sync = 0;
  for (const Call& c : shimCalls(readFile(shifted.log())))
    if (c.fd == lines && c.name == "fdatasync") sync = c.n;
  ASSERT_GT(sync, 0) << "a seekable file without status is synced";

  struct Refusal {
    const char* errnoName;
    int status;
  };
  for (const Refusal& k : {Refusal{"EINVAL", 0}, Refusal{"EIO", 38}, Refusal{"EROFS", 38}}) {
    SCOPED_TRACE(k.errnoName);
    EndRun f(false);
    const std::string linesBefore = readFile(f.lines), controlBefore = readFile(f.control);
    EnvVars faults = noStatus;
    faults.push_back({"VARNEL_FAULT_ALSO_AT", std::to_string(sync)});
    faults.push_back({"VARNEL_FAULT_ALSO_ERRNO", k.errnoName});
    RunResult r = f.run({}, faults);
    EXPECT_EQ(readFile(f.lines), readFile(shifted.lines));
    if (k.status == 0) {
      EXPECT_EQ(r.exitStatus, 0) << r.err;
      EXPECT_EQ(readFile(f.control), readFile(shifted.control));
    } else {
      const int err = std::string(k.errnoName) == "EIO" ? EIO : EROFS;
      expectDiagnostic(r, 38, "error during write, unit 12, file " + f.lines, std::strerror(err));
      EXPECT_EQ(readFile(f.control), controlBefore);
    }
  }
}

// Which call of the control file's replacement a fault meets.
enum class ReplacementCall { Create, Write, Sync, Rename, DirectorySync };

struct ReplacementFault {
  const char* name;
  ReplacementCall call;
  const char* errnoName;
  bool torn;          // the write moves half the record, then the rest fails
  int status;         // 0 or 38
  int systemError;    // the errno line of a 38
  bool controlNew;    // the control file holds the new record, else its old bytes
  bool replaced;      // the name reaches a new file, else the old one
};

void PrintTo(const ReplacementFault& c, std::ostream* os) { *os << c.name; }

class ReplacementFaultTest : public ::testing::TestWithParam<ReplacementFault> {};

// A fault before the rename leaves the old record (38 once the new file was
// being written, in place where it could not be made or renamed), one after
// it the new record; no temporary file stays either way.
TEST_P(ReplacementFaultTest, OldRecordOrNewAndNothingLeft) {
  if (!shimBuilt()) GTEST_SKIP() << "no fault shim in a sanitizer build";
  const ReplacementFault& k = GetParam();
  EndRun clean(false);
  ASSERT_EQ(clean.run({}).exitStatus, 0);
  const std::vector<Call> calls = shimCalls(readFile(clean.log()));
  const int temporary = temporaryFd(calls);
  long at = 0;
  bool renamed = false;
  for (const Call& c : calls) {
    const bool wanted = k.call == ReplacementCall::Create          ? c.name == "openat" && c.fd == temporary
                        : k.call == ReplacementCall::Write         ? c.fd == temporary && isWrite(c)
                        : k.call == ReplacementCall::Sync          ? c.fd == temporary && isSync(c)
                        : k.call == ReplacementCall::Rename        ? c.name == "renameat"
                                                                   : renamed && isSync(c);
    if (c.name == "renameat") renamed = true;
    if (wanted && at == 0) at = c.n;
  }
  ASSERT_GT(at, 0);

  EndRun f(false);
  const std::string controlBefore = readFile(f.control), linesBefore = readFile(f.lines);
  const std::uint64_t inode = inodeOf(f.control);
  const EnvVars faults = k.torn ? EnvVars{{"VARNEL_FAULT_SHORT_AT", std::to_string(at)},
                                          {"VARNEL_FAULT_AT", std::to_string(at + 1)},
                                          {"VARNEL_FAULT_ERRNO", k.errnoName}}
                                : EnvVars{{"VARNEL_FAULT_AT", std::to_string(at)}, {"VARNEL_FAULT_ERRNO", k.errnoName}};
  // FORT0 names the control file: the diagnostics must keep out of it,
  // before the rename and after it.
  RunResult r = f.run({{"FORT0", f.control}}, faults);
  if (k.status == 0) {
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
  } else {
    expectDiagnostic(r, 38, "error during write, unit 93, file " + f.control, std::strerror(k.systemError));
  }
  EXPECT_EQ(readFile(f.control), k.controlNew ? readFile(clean.control) : controlBefore);
  EXPECT_EQ(inodeOf(f.control) != inode, k.replaced);
  EXPECT_EQ(readFile(f.lines), readFile(clean.lines));
  EXPECT_NE(readFile(f.lines), linesBefore);
  EXPECT_EQ(temporariesIn(f.dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ReplacementFaultTest,
    ::testing::Values(
        // The directory takes no new file: written in place.
        ReplacementFault{"create_refused", ReplacementCall::Create, "EACCES", false, 0, 0, true, false},
        ReplacementFault{"create_on_read_only_file_system", ReplacementCall::Create, "EROFS", false, 0, 0, true,
                         false},
        ReplacementFault{"write_fails", ReplacementCall::Write, "EIO", false, 38, EIO, false, false},
        ReplacementFault{"write_torn", ReplacementCall::Write, "EIO", true, 38, EIO, false, false},
        // No room for a new file: the old one's blocks are written over.
        ReplacementFault{"write_torn_no_space", ReplacementCall::Write, "ENOSPC", true, 0, 0, true, false},
        ReplacementFault{"sync_over_quota", ReplacementCall::Sync, "EDQUOT", false, 0, 0, true, false},
        ReplacementFault{"sync_fails", ReplacementCall::Sync, "EIO", false, 38, EIO, false, false},
        // Nothing renamed: written in place.
        ReplacementFault{"rename_fails", ReplacementCall::Rename, "EPERM", false, 0, 0, true, false},
        ReplacementFault{"directory_sync_fails", ReplacementCall::DirectorySync, "EIO", false, 38, EIO, true, true}),
    [](const auto& c) { return std::string(c.param.name); });

// A unit's file removed, moved away, or replaced by another (as an editor
// saves one, or a list generated over it with --force) while the run is
// at its end: no name reaches the run's file any more, so a count written
// there, or a count of lines written there, would be lost. The line file is
// found out at its sync (the count then not raised), the control file
// before its rewrite.
TEST(ReplacementFaultTest, AUnitFileReplacedOrMovedDuringTheRunFails) {
  if (!shimBuilt()) GTEST_SKIP() << "no fault shim in a sanitizer build";
  EndRun clean(false);
  ASSERT_EQ(clean.run({}).exitStatus, 0);
  const std::vector<Call> calls = shimCalls(readFile(clean.log()));
  const int lines = fdOf(calls, "/fort.12");
  long lineSync = 0;
  for (const Call& c : calls)
    if (c.fd == lines && c.name == "fdatasync") lineSync = c.n;
  ASSERT_GT(lineSync, 0);

  enum class Change { Replaced, Moved };
  struct Case {
    const char* what;
    int unit;
    Change change;
  };
  const Case cases[] = {{"control file replaced by another", 93, Change::Replaced},
                        {"control file moved away", 93, Change::Moved},
                        {"line file replaced by another", 12, Change::Replaced},
                        {"line file moved away", 12, Change::Moved}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EndRun f(false);
    const std::string& file = c.unit == 93 ? f.control : f.lines;
    const std::string controlBefore = readFile(f.control), before = readFile(file);
    const std::string note = f.dir.file("stalled"), release = f.dir.file("release");
    const std::string other = "another file", moved = f.dir.file("moved");
    RunOptions options;
    options.timeoutSeconds = 60;
    // Stalled at the line file's sync, the last moment before either check.
    options.whileRunning = [&](pid_t) {
      while (::access(note.c_str(), F_OK) != 0) ::usleep(1000);
      ::rename(file.c_str(), moved.c_str());
      if (c.change == Change::Replaced) writeFile(file, other);
      writeFile(release, "");
    };
    RunResult r = f.run({},
                        {{"VARNEL_FAULT_STALL_AT", std::to_string(lineSync)},
                         {"VARNEL_FAULT_STALL_NOTE", note},
                         {"VARNEL_FAULT_STALL_RELEASE", release}},
                        options);
    EXPECT_FALSE(r.timedOut);
    expectDiagnostic(r, 38, "error during write, unit " + std::to_string(c.unit) + ", file " + file,
                     "No such file or directory");
    if (c.change == Change::Replaced) {
      EXPECT_EQ(readFile(file), other);
    } else {
      EXPECT_NE(::access(file.c_str(), F_OK), 0);
    }
    if (c.unit == 93) {
      EXPECT_EQ(readFile(moved), controlBefore) << "the moved file keeps the old count";
      EXPECT_EQ(readFile(f.lines), readFile(clean.lines));
    } else {
      EXPECT_EQ(readFile(f.control), controlBefore) << "the count was raised";
      EXPECT_EQ(readFile(moved), readFile(clean.lines));
    }
    EXPECT_EQ(temporariesIn(f.dir), std::vector<std::string>{});
  }
}

// A second run on the same control file (with a line file of its own) while
// the first is stalled in its replacement: before the rename the first still
// holds the control file's lock, and the second is refused without changing
// anything; after it the first writes nothing more, and the second takes the
// new file at once and counts on top of the first's count.
TEST(ReplacementFaultTest, SecondRunTakesTheControlFileOnlyOnceItIsRenamed) {
  if (!shimBuilt()) GTEST_SKIP() << "no fault shim in a sanitizer build";
  EndRun clean(false);
  ASSERT_EQ(clean.run({}).exitStatus, 0);
  const std::vector<Call> calls = shimCalls(readFile(clean.log()));
  const int temporary = temporaryFd(calls);
  long temporarySync = 0, directorySync = 0;
  for (const Call& c : calls) {
    if (c.fd == temporary && isSync(c)) temporarySync = c.n;
    if (temporarySync != 0 && c.fd != temporary && isSync(c)) directorySync = c.n;
  }
  ASSERT_GT(directorySync, temporarySync);

  for (const bool renamed : {false, true}) {
    SCOPED_TRACE(renamed ? "stalled after the rename" : "stalled before the rename");
    EndRun f(false);
    const std::string secondLines = f.dir.file("second.lines");
    writeFile(secondLines, "");
    const std::string note = f.dir.file("stalled"), release = f.dir.file("release");
    RunResult second;
    std::string controlMeanwhile;
    RunOptions options;
    options.timeoutSeconds = 60;
    options.whileRunning = [&](pid_t) {
      while (::access(note.c_str(), F_OK) != 0) ::usleep(1000);
      second = runVarnel(f.dir, {{"FORT12", secondLines}});
      controlMeanwhile = readFile(f.control);
      writeFile(release, "");
    };
    const std::string controlBefore = readFile(f.control);
    RunResult first = f.run({},
                            {{"VARNEL_FAULT_STALL_AT", std::to_string(renamed ? directorySync : temporarySync)},
                             {"VARNEL_FAULT_STALL_NOTE", note},
                             {"VARNEL_FAULT_STALL_RELEASE", release}},
                            options);
    EXPECT_EQ(first.exitStatus, 0) << first.err;
    EXPECT_EQ(readFile(f.lines), readFile(clean.lines));
    if (renamed) {
      EXPECT_EQ(second.exitStatus, 0) << second.err;
      EXPECT_EQ(readFile(secondLines).size(), 20u * 40u);
      EXPECT_EQ(readFile(f.control), rewrittenControl(controlBefore, 9 + 20 + 20, -7));
    } else {
      expectDiagnostic(second, 269,
                       "An other process has this file locked for shared/exclusive use, unit 93, file " + f.control,
                       "Resource temporarily unavailable");
      EXPECT_EQ(controlMeanwhile, controlBefore);
      EXPECT_EQ(readFile(secondLines), "");
      EXPECT_EQ(readFile(f.control), readFile(clean.control));
    }
    EXPECT_EQ(temporariesIn(f.dir), std::vector<std::string>{});
  }
}

enum class StallAt { ControlRest, LineSync, ControlSync, DirectorySync };

struct SignalCase {
  const char* name;
  EnvVars env;
  int signal;
  StallAt at;
  bool restFails;  // the rest of the short control write fails with EFBIG
  std::int64_t sizeLimit;  // not 0: the file size limit itself cuts the write, not the shim
  int status;       // 38: the rest failed and was reported; 1: interrupted
  bool controlNew;  // the control file holds the new record, else its old bytes
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class CommittedEndTest : public ::testing::TestWithParam<SignalCase> {};

// The new control file's write cut short (as by ulimit -f) and a signal
// while the rest is due, or a signal at a sync: the control file is the old
// record or the new one, the status says which, and no temporary file is
// left.
TEST_P(CommittedEndTest, SignalWaitsForTheRunsOwnEnd) {
  if (!shimBuilt()) GTEST_SKIP() << "no fault shim in a sanitizer build";
  const SignalCase& k = GetParam();
  EndRun clean(false);
  ASSERT_EQ(clean.run(k.env).exitStatus, 0);
  const std::vector<Call> calls = shimCalls(readFile(clean.log()));
  const int lines = fdOf(calls, "/fort.12"), control = temporaryFd(calls);
  long rewrite = 0, lineSync = 0, controlSync = 0, directorySync = 0;
  for (const Call& c : calls) {
    if (c.fd == control && c.name == "pwrite" && rewrite == 0) rewrite = c.n;
    if (c.fd == lines && c.name == "fdatasync") lineSync = c.n;
    if (c.fd == control && c.name == "fsync") controlSync = c.n;
    if (c.name == "fsync" && c.fd != control && controlSync != 0) directorySync = c.n;
  }
  ASSERT_GT(rewrite, 0);
  ASSERT_GT(lineSync, 0);
  ASSERT_GT(controlSync, 0);
  ASSERT_GT(directorySync, controlSync);

  EndRun f(false);
  const std::string controlBefore = readFile(f.control);
  const std::string note = f.dir.file("stalled"), release = f.dir.file("release");
  EnvVars faults = {{"VARNEL_FAULT_STALL_NOTE", note}, {"VARNEL_FAULT_STALL_RELEASE", release}};
  long stall = 0;
  if (k.at == StallAt::ControlRest) {
    // The write moves half the record (or up to the limit); the call that
    // writes the rest stalls.
    stall = rewrite + 1;
    if (k.sizeLimit == 0) faults.push_back({"VARNEL_FAULT_SHORT_AT", std::to_string(rewrite)});
    if (k.restFails && k.sizeLimit == 0) {
      faults.push_back({"VARNEL_FAULT_AT", std::to_string(stall)});
      faults.push_back({"VARNEL_FAULT_ERRNO", "EFBIG"});
    }
  } else {
    stall = k.at == StallAt::LineSync ? lineSync : k.at == StallAt::ControlSync ? controlSync : directorySync;
  }
  faults.push_back({"VARNEL_FAULT_STALL_AT", std::to_string(stall)});
  RunOptions options;
  options.timeoutSeconds = 60;
  if (k.sizeLimit != 0) options.limits = {{RLIMIT_FSIZE, k.sizeLimit}};
  options.whileRunning = [&](pid_t pid) { signalAtStall(pid, k.signal, note, release); };
  RunResult r = f.run(k.env, faults, options);

  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.exitStatus, k.status) << r.err;
  if (k.status == 38) {
    expectDiagnostic(r, 38, "error during write, unit 93, file " + f.control, "File too large");
  } else if (k.status == 1) {
    const std::string want = "varnel: error (69): process interrupted (SIGINT)\n" + kTracebackHeader + "\n";
    EXPECT_EQ(r.err.substr(0, want.size()), want);
  } else {
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(readFile(f.control), k.controlNew ? readFile(clean.control) : controlBefore);
  EXPECT_EQ(readFile(f.lines), readFile(clean.lines));
  EXPECT_EQ(temporariesIn(f.dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CommittedEndTest,
    ::testing::Values(
        // The rest fails: the new file is removed, and the run reports that.
        SignalCase{"term_rest_fails", {}, SIGTERM, StallAt::ControlRest, true, 0, 38, false},
        SignalCase{"term_rest_fails_buffered",
                   {{"VARNEL_BUFFER", "200"}},
                   SIGTERM,
                   StallAt::ControlRest,
                   true,
                   0,
                   38,
                   false},
        // Without the handlers the signal would end the process at once.
        SignalCase{"term_rest_fails_without_handlers",
                   {{"VARNEL_NO_SIGNAL_HANDLERS", "1"}},
                   SIGTERM,
                   StallAt::ControlRest,
                   true,
                   0,
                   38,
                   false},
        // ulimit -f cuts the rewrite (the lines end well below the limit).
        SignalCase{"term_at_file_size_limit", {}, SIGTERM, StallAt::ControlRest, true, 2000, 38, false},
        // The rest goes through: the run ends as if nothing had come.
        SignalCase{"term_rest_written", {}, SIGTERM, StallAt::ControlRest, false, 0, 0, true},
        SignalCase{"interrupt_rest_written", {}, SIGINT, StallAt::ControlRest, false, 0, 0, true},
        // A fault signal sent from outside cannot be blocked, and waits all the same.
        SignalCase{"segv_sent_rest_fails", {}, SIGSEGV, StallAt::ControlRest, true, 0, 38, false},
        // An unreported signal at the new control file's sync, and at the
        // directory's after the rename.
        SignalCase{"hangup_at_control_sync", {}, SIGHUP, StallAt::ControlSync, false, 0, 0, true},
        SignalCase{"term_at_directory_sync", {}, SIGTERM, StallAt::DirectorySync, false, 0, 0, true},
        // Before the rewind the run is not committed: an interrupt during
        // the line file's sync ends it at once, the count untouched.
        SignalCase{"interrupt_at_line_sync",
                   {},
                   SIGINT,
                   StallAt::LineSync,
                   false,
                   0,
                   1,
                   false}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace varnel::testing
