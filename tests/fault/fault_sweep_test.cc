// A small real run with every one of its file calls failed in turn (and cut
// short, and interrupted) through the preloaded fault shim. Each failed run
// must end with the numbered diagnostic of the call that failed, naming its
// unit and file; leave the control file as it was (or, once the rewrite is
// done, holding the new record); leave the line file with its old bytes and
// only whole records of the clean run after them; and let a later clean run
// succeed. The sequence of calls is read from the run itself each time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>

#include "io/units.h"
#include "support/diagnostics.h"
#include "support/parallel_runs.h"
#include "support/run_fixtures.h"

namespace varnel::testing {
namespace {

const std::string kShim = VARNEL_FAULT_SHIM;

constexpr int kTracebackImage = -100;  // the executable, read for routine names
constexpr int kStandardStream = -200;  // descriptors 0 to 2
constexpr int kOtherFile = -300;
constexpr int kControlDirectory = -400;  // the directory of the control file
constexpr int kNewControl = -500;        // the new control file before it is renamed

// One line of the shim's log.
struct Call {
  long n = 0;  // 0: outside the scope, never failed
  std::string name;
  int fd = -1;
  std::string detail;
  std::string outcome;
  int unit = kOtherFile;
  bool transfer() const {
    return name == "read" || name == "pread" || name == "write" || name == "pwrite";
  }
  bool writes() const { return name == "write" || name == "pwrite"; }
  bool syncs() const { return name == "fdatasync" || name == "fsync"; }
  std::size_t bytes() const { return transfer() ? std::stoul(detail) : 0; }
};

// The run: 30 lines at the end of a sparse full-size list, a line file with
// two records from before, a spare file with bytes of its own; the control
// file with a second link when it is to be rewritten in place.
struct SweepFiles : RunFiles {
  std::string directory;  // as the run resolves it

  explicit SweepFiles(bool controlInPlace) {
    std::vector<SourceLineRecord> tail;
    for (std::int16_t i = 0; i < 30; ++i) {
      const auto sign = static_cast<std::int16_t>(i % 2 == 0 ? 1 : -1);
      tail.push_back({12429000 + 50 * i, static_cast<std::int16_t>(sign * (i + 1)),
                      static_cast<std::int16_t>(i % 3 == 0 ? -(i + 2) : i + 2)});
    }
    tail.push_back({18420681, 3, 3});
    padSoSearchEndsOn(tail, 0);
    writeSparseList(list, {11407565, 5, 5}, tail);
    writeFile(lines, framedRecord(std::string(32, '\x20')) + framedRecord(std::string(32, '\x21')));
    writeFile(spare, "spare bytes");
    ControlRecord c = controlFor(499.0, 600.0, 1);
    c.NLINES = 2;
    writeControl(c);
    // An older record after the first: the rewrite cuts the file after its
    // record, so the sweep fails that cut too.
    const std::string record = readFile(control);
    writeFile(control, record + record);
    if (controlInPlace) {
      EXPECT_EQ(::link(control.c_str(), dir.file("fort.93.link").c_str()), 0);
    }
    char* real = ::realpath(dir.path().c_str(), nullptr);
    directory = real ? real : "";
    std::free(real);
  }
  static bool isNewControl(const std::string& name) { return name.rfind(".fort.93.varnel-new.", 0) == 0; }
  bool newControlLeft() const {
    const std::vector<std::string> names = dir.entries();
    return std::any_of(names.begin(), names.end(), isNewControl);
  }
  int unitOf(const std::string& path) const {
    if (path == directory) return kControlDirectory;
    if (isNewControl(path)) return kNewControl;
    if (path == list) return 11;
    if (path == lines) return 12;
    if (path == spare) return 14;
    if (path == control) return 93;
    // Opened by the path it was started by, else through /proc.
    if (path == varnelPath() || path == "/proc/self/exe") return kTracebackImage;
    return kOtherFile;
  }
  std::string pathOf(int unit) const {
    return unit == 11   ? list
           : unit == 12 ? lines
           : unit == 14 ? spare
           : unit == 93 ? control
                        : "stdout";
  }
  std::string log() const { return dir.file("calls.log"); }
};

std::vector<Call> parseLog(const std::string& text, const SweepFiles& f) {
  std::vector<Call> calls;
  std::map<int, int> unitOfFd;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string n;
    Call c;
    words >> n >> c.name >> c.fd >> c.detail >> c.outcome;
    c.n = n == "-" ? 0 : std::stol(n);
    if (c.name == "open" || c.name == "openat") {
      c.unit = f.unitOf(c.detail);
      if (c.fd >= 0) unitOfFd[c.fd] = c.unit;
    } else if (c.fd >= 0 && c.fd <= 2) {
      c.unit = kStandardStream;
    } else if (auto it = unitOfFd.find(c.fd); it != unitOfFd.end()) {
      c.unit = it->second;
    }
    calls.push_back(c);
  }
  return calls;
}

std::size_t positionOf(const std::vector<Call>& calls, long n) {
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].n == n) return i;
  return calls.size();
}

struct Fault {
  std::string kind;  // an errno name, "short", "EACCES twice" or "torn"
  long at;

  EnvVars env() const {
    if (kind == "short")
      return {{"VARNEL_FAULT_AT", std::to_string(at)}, {"VARNEL_FAULT_SHORT", "1"}};
    if (kind == "torn")
      return {{"VARNEL_FAULT_SHORT_AT", std::to_string(at)},
              {"VARNEL_FAULT_AT", std::to_string(at + 1)}};
    if (kind == "EACCES twice")
      return {{"VARNEL_FAULT_AT", std::to_string(at)},
              {"VARNEL_FAULT_ERRNO", "EACCES"},
              {"VARNEL_FAULT_TIMES", "2"}};
    return {{"VARNEL_FAULT_AT", std::to_string(at)}, {"VARNEL_FAULT_ERRNO", kind}};
  }
  int error() const {
    if (kind == "EIO" || kind == "torn") return EIO;
    if (kind == "ENOSPC") return ENOSPC;
    if (kind == "EINTR") return EINTR;
    if (kind == "EACCES" || kind == "EACCES twice") return EACCES;
    if (kind == "EINVAL") return EINVAL;
    if (kind == "EROFS") return EROFS;
    return 0;
  }
};

// What a run with one fault must show.
struct Expectation {
  int number = 0;  // 0: the run succeeds with the clean run's output and files
  const char* text = "";  // the message, before ", unit U, file F"
  int unit = 0;
  int systemError = 0;                      // the errno line before the diagnostic; 0: none
  bool controlRewritten = false;            // unit 93 holds the new record, else its old bytes
  bool controlTailKept = false;             // the cut after the new record failed: the old tail stays
  std::size_t appended = 0;                 // bytes appended to unit 12 (at least, when buffered)
  std::optional<std::size_t> consoleLines;  // stdout: exactly this many clean lines
};

struct Config {
  const char* name;
  EnvVars env;
  const char* scope;
  bool buffered;
  bool controlInPlace;
};

void PrintTo(const Config& c, std::ostream* os) { *os << c.name; }

struct Sweep {
  Config config;
  std::string linesBefore, controlBefore, spareBefore;
  RunResult clean;
  std::string cleanLines, cleanControl;
  std::vector<Call> calls;  // the clean run's, as the shim logged them
  // Position of the call after which unit 93 holds the new record: the
  // rename of the new file, or the write in place.
  std::size_t rewrite = 0;
  std::size_t controlStatus = 0;  // position of unit 93's status at its open
  bool replaced = false;          // the clean run renamed a new control file

  EnvVars envFor(const SweepFiles& f, const Fault* fault) const {
    EnvVars env = config.env;
    env.emplace_back("LD_PRELOAD", kShim);
    env.emplace_back("VARNEL_FAULT_COUNT", f.log());
    env.emplace_back("VARNEL_FAULT_SCOPE", config.scope);
    if (fault)
      for (auto& v : fault->env()) env.push_back(v);
    return env;
  }
  std::size_t allAppended() const { return cleanLines.size() - linesBefore.size(); }
  std::size_t appendedBefore(std::size_t position) const {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < position; ++i)
      if (calls[i].unit == 12 && calls[i].writes()) bytes += calls[i].bytes();
    return bytes;
  }
  const Call& call(long n) const { return calls[positionOf(calls, n)]; }
};

Expectation success(const Sweep& s) {
  Expectation e;
  e.controlRewritten = true;
  e.appended = s.allAppended();
  return e;
}

// The failure of a call that stops the run at once.
Expectation stopsAt(const Sweep& s, long n, int number, const char* text, int unit, int err) {
  Expectation e;
  e.number = number;
  e.text = text;
  e.unit = unit;
  e.systemError = err;
  const std::size_t at = positionOf(s.calls, n);
  e.controlRewritten = at > s.rewrite;
  e.appended = s.appendedBefore(at);
  return e;
}

constexpr const char* kWriteError = "error during write";
constexpr const char* kCloseError = "CLOSE error";
constexpr const char* kLocked = "An other process has this file locked for shared/exclusive use";

// The control file's replacement: a new file that cannot be had, or not
// renamed, leaves the rewrite to be done in place; one that cannot be
// written or stored is a failure of unit 93, and so is the directory's
// sync after the rename, which leaves the new record.
std::optional<Expectation> replacementExpectation(const Sweep& s, const Fault& f) {
  const Call& c = s.call(f.at);
  const int err = f.error();
  const std::size_t at = positionOf(s.calls, f.at);
  if (c.unit == kControlDirectory) {
    if (c.name == "open" || c.name.rfind("rename", 0) == 0 || c.name == "close") return success(s);
    if (c.syncs()) return stopsAt(s, f.at, 38, kWriteError, 93, err);
    return std::nullopt;
  }
  if (c.unit == kNewControl) {
    if (c.name == "openat" || c.name == "fstat") return success(s);
    // No room for it: the old file's blocks are written over.
    if ((c.writes() || c.syncs()) && err == ENOSPC) return success(s);
    if (c.writes() || c.syncs()) return stopsAt(s, f.at, 38, kWriteError, 93, err);
    if (c.name == "close") return stopsAt(s, f.at, 28, kCloseError, 93, err);  // at the exit
    return std::nullopt;
  }
  // Unit 93's own status after its open decides between a new file and the
  // rewrite in place, and then tells whether the file must be cut; unknown,
  // the rewrite is done in place and the file cut.
  if (c.unit == 93 && c.name == "fstat" && at != s.controlStatus) return success(s);
  // The old file's descriptor, closed once the new file has its name, had
  // nothing written through it.
  if (c.unit == 93 && c.name == "close" && s.replaced && at > s.rewrite) return success(s);
  return std::nullopt;
}

std::optional<Expectation> expectationFor(const Sweep& s, const Fault& f) {
  const Call& c = s.call(f.at);
  const int err = f.error();
  if (f.kind == "EINTR" || f.kind == "short") {
    if (c.transfer() || (f.kind == "EINTR" && c.syncs())) return success(s);  // retried until complete
    return std::nullopt;
  }
  // The torn half is cut, or its file removed.
  if (f.kind == "torn") return stopsAt(s, f.at, 38, kWriteError, c.unit == kNewControl ? 93 : c.unit, err);
  if (c.unit == kControlDirectory || c.unit == kNewControl ||
      (c.unit == 93 && (c.name == "fstat" || c.name == "close"))) {
    if (std::optional<Expectation> e = replacementExpectation(s, f)) return e;
    if (c.unit != 93) return std::nullopt;
  }
  if (c.unit == kStandardStream) {
    // The check for closed standard streams at start and the status of
    // standard output, which is compared with the units' files: a refused
    // call leaves the stream as it is, and the run goes on.
    if (c.name == "fcntl" || c.name == "fstat") return success(s);
    if (c.name != "write" || c.fd != 1) return std::nullopt;
    // Console lines, one write each; the last five (start record, first-line
    // wavelength, the three summary lines) go to unit 6, the search's to -1.
    const long k = std::count_if(s.calls.begin(),
                                 s.calls.begin() + static_cast<long>(positionOf(s.calls, f.at)),
                                 [](const Call& x) { return x.name == "write" && x.fd == 1; });
    const auto total = static_cast<long>(linesOf(s.clean.out).size());
    Expectation e = stopsAt(s, f.at, 38, kWriteError, k >= total - 5 ? 6 : kDefaultOutputUnit, err);
    e.consoleLines = static_cast<std::size_t>(k);
    return e;
  }
  if (c.unit == kTracebackImage) return success(s);  // routine names are only a nicety
  if (c.unit == kOtherFile) return std::nullopt;
  if (c.name == "open") {
    if (f.kind == "EACCES twice" || (f.kind == "EACCES" && c.unit == 11))
      return stopsAt(s, f.at, 9, "permission to access file denied", c.unit, EACCES);
    if (f.kind == "EACCES") {
      // Read-only fallback: the run goes on and fails at the unit's first write.
      if (c.unit == 14) return success(s);
      Expectation e;
      e.number = 47;
      e.text = "write to READONLY file";
      e.unit = c.unit;
      e.appended = c.unit == 93 ? s.allAppended() : 0;
      return e;
    }
    return stopsAt(s, f.at, 30, "open failure", c.unit, err);
  }
  if (c.name == "fcntl") {
    if (c.detail == "unlock") return stopsAt(s, f.at, 28, kCloseError, c.unit, err);
    if (c.detail == "lock-rd" || c.detail == "lock-wr")
      return err == EACCES ? stopsAt(s, f.at, 269, kLocked, c.unit, err)
                           : stopsAt(s, f.at, 30, "open failure", c.unit, err);
    return std::nullopt;
  }
  if (f.kind == "EACCES") return std::nullopt;
  if (c.name == "fstat") return stopsAt(s, f.at, 108, "cannot stat file", c.unit, err);
  if (c.name == "lseek") {
    if (c.detail == "end" && (c.unit == 12 || c.unit == 14))
      return stopsAt(s, f.at, 120, "operation requires seek ability", c.unit, err);
    if (c.detail == "set" && c.unit == 93) return stopsAt(s, f.at, 20, "REWIND error", c.unit, err);
    return std::nullopt;
  }
  if ((c.name == "pread" || c.name == "read") && (c.unit == 11 || c.unit == 12 || c.unit == 93))
    return stopsAt(s, f.at, 39, "error during read", c.unit, err);
  if (c.writes() && (c.unit == 12 || c.unit == 93)) return stopsAt(s, f.at, 38, kWriteError, c.unit, err);
  // A file that keeps bytes has no excuse for not storing them: EINVAL and
  // EROFS fail like EIO. After the line file's, the count is not rewritten.
  if (c.syncs() && (c.unit == 12 || c.unit == 93)) return stopsAt(s, f.at, 38, kWriteError, c.unit, err);
  if (c.name == "ftruncate" && c.unit == 93) {
    Expectation e = stopsAt(s, f.at, 38, kWriteError, c.unit, err);
    e.controlTailKept = true;
    return e;
  }
  if (c.name == "close") return stopsAt(s, f.at, 28, kCloseError, c.unit, err);
  return std::nullopt;
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

std::string describe(const Call& c) {
  return "call " + std::to_string(c.n) + " (" + c.name + " " + c.detail + " on unit " +
         std::to_string(c.unit) + ")";
}

// Runs one fault and checks everything it leaves; returns what is wrong.
Problems runFault(const Sweep& s, const Fault& f) {
  Problems problems;
  auto fail = [&](const std::string& what) { problems.push_back(what); };
  const std::optional<Expectation> expected = expectationFor(s, f);
  if (!expected) {
    fail("no outcome is known for a fault here: extend expectationFor");
    return problems;
  }
  const Expectation& e = *expected;

  SweepFiles files(s.config.controlInPlace);
  RunOptions options;
  options.timeoutSeconds = 60;
  RunResult r = runVarnel(files.dir, s.envFor(files, &f), options);
  if (r.timedOut || r.termSignal != 0) {
    fail("the run hung or died by signal " + std::to_string(r.termSignal) + "\n" + r.err);
    return problems;
  }

  // The fault landed on the call it was meant for.
  const std::vector<Call> seen = parseLog(readFile(files.log()), files);
  const long first = f.at;
  const long last = f.kind == "torn" || f.kind == "EACCES twice" ? f.at + 1 : f.at;
  for (long n = first; n <= last; ++n) {
    const std::size_t at = positionOf(seen, n);
    const std::string want =
        f.kind == "short" || (f.kind == "torn" && n == first) ? "short" : "fail";
    if (at == seen.size() || seen[at].name != s.call(f.at).name ||
        seen[at].unit != s.call(f.at).unit || seen[at].outcome != want)
      fail("call " + std::to_string(n) + " of the faulted run is not the " + want + " " +
           s.call(f.at).name + " on unit " + std::to_string(s.call(f.at).unit));
  }

  const std::string lines = readFile(files.lines), control = readFile(files.control);
  if (readFile(files.spare) != s.spareBefore) fail("unit 14 changed");
  if (files.newControlLeft()) fail("the new control file was left under its temporary name");
  if (s.config.controlInPlace && readFile(files.dir.file("fort.93.link")) != control)
    fail("the control file's second link does not hold what the control file holds");

  if (e.number == 0) {
    if (r.exitStatus != 0)
      fail("expected success, got status " + std::to_string(r.exitStatus) + "\n" + r.err);
    if (r.out != s.clean.out) fail("the console lines differ from the clean run's");
    if (lines != s.cleanLines) fail("unit 12 differs from the clean run's");
    if (control != s.cleanControl) fail("unit 93 differs from the clean run's");
  } else {
    if (r.exitStatus != (e.number & 0xFF))
      fail("expected status " + std::to_string(e.number & 0xFF) + ", got " +
           std::to_string(r.exitStatus) + "\n" + r.err);
    const std::string diagnostic = diagnosticStart(
        e.number, std::string(e.text) + ", unit " + std::to_string(e.unit) + ", file " + files.pathOf(e.unit),
        e.systemError ? std::strerror(e.systemError) : "");
    if (!startsWith(r.err, diagnostic))
      fail("the diagnostic is\n" + r.err + "expected\n" + diagnostic);

    if (!startsWith(s.clean.out, r.out))
      fail("the console lines are not the clean run's first lines");
    if (e.consoleLines) {
      std::vector<std::string> want = linesOf(s.clean.out);
      want.resize(*e.consoleLines);
      if (linesOf(r.out) != want) fail("the console stops elsewhere than before the failed line");
    }
    const std::string tail = e.controlTailKept ? s.controlBefore.substr(s.cleanControl.size()) : std::string();
    if (control != (e.controlRewritten ? s.cleanControl + tail : s.controlBefore))
      fail(e.controlRewritten ? "unit 93 does not hold the new record"
                              : "unit 93 is not as before the run");

    // Old bytes, then whole records, each as the clean run wrote it.
    const std::size_t appended = lines.size() - std::min(lines.size(), s.linesBefore.size());
    if (lines.size() < s.linesBefore.size() || !startsWith(s.cleanLines, lines))
      fail("unit 12 is not its old bytes followed by the clean run's records");
    else if (appended % 40 != 0)
      fail("unit 12 ends inside a record: " + std::to_string(appended) + " bytes appended");
    else if (s.config.buffered ? appended < e.appended : appended != e.appended)
      fail("unit 12 got " + std::to_string(appended) + " bytes, expected " +
           std::to_string(e.appended));
  }

  // A later clean run appends the window again and rewrites the count.
  const ControlRecord left = toolkit::loadControlFile(files.control).record;
  RunResult again = runVarnel(files.dir, s.config.env);
  const auto nnew = static_cast<std::int32_t>(s.allAppended() / 40);
  if (again.exitStatus != 0) {
    fail("the later clean run failed\n" + again.err);
  } else {
    if (readFile(files.lines) != lines + s.cleanLines.substr(s.linesBefore.size()))
      fail("the later clean run did not append the window to what was left");
    if (readFile(files.control) !=
        rewrittenControl(control, left.NLINES + nnew, -std::abs(left.LINOUT)))
      fail("the later clean run did not rewrite the count");
  }
  return problems;
}

Sweep prepare(const Config& config) {
  Sweep s;
  s.config = config;
  SweepFiles files(config.controlInPlace);
  s.linesBefore = readFile(files.lines);
  s.controlBefore = readFile(files.control);
  s.spareBefore = readFile(files.spare);
  s.clean = runVarnel(files.dir, s.envFor(files, nullptr));
  s.cleanLines = readFile(files.lines);
  s.cleanControl = readFile(files.control);
  s.calls = parseLog(readFile(files.log()), files);
  s.rewrite = s.calls.size();
  s.controlStatus = s.calls.size();
  for (std::size_t i = 0; i < s.calls.size(); ++i) {
    const Call& c = s.calls[i];
    const bool rename = c.unit == kControlDirectory && c.name.rfind("rename", 0) == 0;
    if ((c.unit == 93 && c.writes()) || rename) s.rewrite = i;
    s.replaced = s.replaced || rename;
    if (c.unit == 93 && c.name == "fstat" && s.controlStatus == s.calls.size()) s.controlStatus = i;
  }
  return s;
}

// The faults to try at each call of the clean run.
std::vector<Fault> faultsFor(const Sweep& s) {
  std::vector<Fault> faults;
  for (const Call& c : s.calls) {
    if (c.n == 0) continue;
    faults.push_back({"EIO", c.n});
    if (c.transfer()) {
      faults.push_back({"EINTR", c.n});
      if (c.bytes() > 1) faults.push_back({"short", c.n});
    }
    if (c.unit == kStandardStream) continue;
    if (c.writes()) faults.push_back({"ENOSPC", c.n});
    if (c.syncs())
      for (const char* kind : {"EINTR", "EINVAL", "EROFS"}) faults.push_back({kind, c.n});
    if (c.writes() && (c.unit == 12 || c.unit == kNewControl) && c.bytes() > 1) faults.push_back({"torn", c.n});
    if ((c.name == "open" && c.unit != kTracebackImage) || (c.name == "openat" && c.unit == kNewControl))
      faults.push_back({"EACCES", c.n});
    // The second EACCES meets the retry of a refused read-write open.
    if (c.name == "open" && c.unit != kTracebackImage && c.unit != 11 && c.unit != kControlDirectory)
      faults.push_back({"EACCES twice", c.n});
    if (c.name == "openat" && c.unit == kNewControl) faults.push_back({"EROFS", c.n});
    if (c.name == "fcntl" && startsWith(c.detail, "lock")) faults.push_back({"EACCES", c.n});
  }
  return faults;
}

class FaultSweepTest : public ::testing::TestWithParam<Config> {};

TEST_P(FaultSweepTest, EveryCallFailsCleanly) {
  if (kShim.empty()) GTEST_SKIP() << "no fault shim in a sanitizer build";
  const Sweep s = prepare(GetParam());
  ASSERT_EQ(s.clean.exitStatus, 0) << s.clean.err;
  {
    // The shim, failing nothing, changes nothing.
    SweepFiles plain(s.config.controlInPlace);
    RunResult r = runVarnel(plain.dir, s.config.env);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    ASSERT_EQ(r.out, s.clean.out);
    ASSERT_EQ(readFile(plain.lines), s.cleanLines);
    ASSERT_EQ(readFile(plain.control), s.cleanControl);
  }
  ASSERT_EQ(s.allAppended(), 40u * 30u);
  const long counted =
      std::count_if(s.calls.begin(), s.calls.end(), [](const Call& c) { return c.n > 0; });
  ASSERT_GT(counted, 0);
  if (std::string(s.config.scope) == "files") {
    // Every kind of call the run makes on its files is in the sweep.
    std::vector<const char*> names = {"open", "fcntl", "fstat", "lseek", "pread", "pwrite", "fdatasync", "close"};
    for (const char* name : s.config.controlInPlace ? std::vector<const char*>{"ftruncate"}
                                                    : std::vector<const char*>{"openat", "fsync", "renameat"})
      names.push_back(name);
    for (const char* name : names)
      EXPECT_TRUE(std::any_of(s.calls.begin(), s.calls.end(), [&](const Call& c) {
        return c.n > 0 && c.name == name;
      })) << name;
  } else {
    const long writes = std::count_if(s.calls.begin(), s.calls.end(), [](const Call& c) {
      return c.n > 0 && c.name == "write" && c.fd == 1;
    });
    ASSERT_EQ(writes, static_cast<long>(linesOf(s.clean.out).size()));  // one write per line
  }

  const std::vector<Fault> faults = faultsFor(s);
  const std::vector<Problems> results =
      checkInParallel(faults.size(), [&](std::size_t i) { return runFault(s, faults[i]); });

  int reported = 0;
  for (std::size_t i = 0; i < faults.size(); ++i)
    for (const std::string& p : results[i])
      if (++reported <= 40)
        ADD_FAILURE() << faults[i].kind << " at " << describe(s.call(faults[i].at)) << ": " << p;
  std::printf("%s: %ld calls counted, %zu runs with a fault\n", s.config.name, counted,
              faults.size());
  RecordProperty("calls", static_cast<int>(counted));
  RecordProperty("faultedRuns", static_cast<int>(faults.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FaultSweepTest,
    ::testing::Values(Config{"files", {}, "files", false, false},
                      // A control file with a second link is rewritten in place.
                      Config{"files_control_in_place", {}, "files", false, true},
                      // Line records written in blocks of five, every other block by the
                      // second thread; the shim numbers the main thread's calls (the
                      // second thread's own failures have tests of their own).
                      Config{"buffered", {{"VARNEL_BUFFER", "200"}}, "files", true, false},
                      Config{"console", {}, "console", false, false}),
    [](const auto& run) { return std::string(run.param.name); });

}  // namespace
}  // namespace varnel::testing
