// measure: varnel against its floors, as whole processes, with one table of
// targets. Run by bench/run.sh, which builds everything and makes the list.
//
//   measure --varnel BIN --floor BIN --make-control BIN --list FILE --work DIR
//           [--lines-dir DIR] [--runs N] [--quick] [--only TEXT]... [--plan] [--out FILE]
//
// Every row runs its measurement and its reference as interleaved pairs
// (subject first in even pairs, reference first in odd ones), so drift of
// the machine falls on both; the row's ratio is the median of the pairs'
// ratios. Each timed process gets a freshly synced file system, its stdout on
// /dev/null, and is timed from fork to wait4 (rusage gives user, system and
// peak resident memory).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr long long kRecordBytes = 40;
// The buffered mode under test and the write calls it makes: whole records
// of a 1 MiB buffer.
constexpr const char* kBuffer = "1M";
constexpr std::size_t kBufferBytes = kMiB;
constexpr std::size_t kRunBlock = kBufferBytes / kRecordBytes * kRecordBytes;
// Blocks of kBufferBytes that a buffered run holds at once.
constexpr int kBlocksHeld = 3;
// Runs at least this long get `runs` pairs; shorter ones, which are noisy
// against what they measure, get three times as many.
constexpr double kLongRun = 10.0;

// ---- the plan -------------------------------------------------------------

enum class Role { Whole, Tenth, Narrow, ShortestVacuum, ShortestAir };
enum class Kind { Varnel, Concurrent, Writes, HandedWrites, Loop, ConcurrentWrites };
enum class Quantity { Ratio, Speedup, Throughput, PeakRss, SameBytes };

struct Job {
  Kind kind = Kind::Varnel;
  Role role = Role::Whole;  // Varnel, Concurrent
  int IFVAC = 1;            // Varnel, Concurrent
  bool buffered = false;    // Varnel, Concurrent
  int k = 1;                // Concurrent
  std::size_t block = 0;    // Writes
};

struct Target {
  Quantity quantity;
  Job subject;
  std::optional<Job> reference;
  // Ratio: subject / reference at most this. Speedup: reference / subject
  // at least this. Throughput: k × one run / k at once at least this × k.
  // PeakRss: at most this many MiB, plus the held blocks when buffered.
  double limit = NAN;
};

Job run(Role role, int IFVAC, bool buffered) { return Job{Kind::Varnel, role, IFVAC, buffered, 1, 0}; }
Job concurrent(int k, bool buffered) { return Job{Kind::Concurrent, Role::Tenth, 1, buffered, k, 0}; }
Job writes(std::size_t block) { return Job{Kind::Writes, Role::Whole, 1, false, 1, block}; }
Job handedWrites(std::size_t block) { return Job{Kind::HandedWrites, Role::Whole, 1, false, 1, block}; }
Job loop() { return Job{Kind::Loop, Role::Whole, 1, false, 1, 0}; }
// k processes at once, each making the write calls of one tenth.
Job concurrentWrites(int k, std::size_t block) { return Job{Kind::ConcurrentWrites, Role::Tenth, 1, false, k, block}; }

constexpr int kVacuum = 1;
constexpr int kAir = 0;
constexpr bool kBuffered = true;
constexpr bool kDefault = false;

// The targets, in the order they run. Buffered rows come first: after the
// default mode's minutes of 40-byte writes the machine's next large writer
// is slow for a while.
const std::vector<Target> kTargets = {
    {Quantity::Ratio, run(Role::Whole, kVacuum, kBuffered), writes(kRunBlock), 1.1},
    {Quantity::Speedup, run(Role::Whole, kVacuum, kBuffered), loop(), 2.5},
    {Quantity::Ratio, run(Role::Whole, kAir, kBuffered), writes(kRunBlock), 1.1},
    {Quantity::Speedup, run(Role::Whole, kAir, kBuffered), loop(), 2.5},
    // Not a target (no limit): against the same write calls made by a
    // second thread of blocks the first has just filled, the floor of a
    // writer thread that writes what the conversion made on another core,
    // which the run's two threads, each writing its own blocks, get under.
    {Quantity::Ratio, run(Role::Whole, kVacuum, kBuffered), handedWrites(kRunBlock)},
    {Quantity::PeakRss, run(Role::Whole, kVacuum, kBuffered), std::nullopt, 8},
    {Quantity::PeakRss, run(Role::Whole, kAir, kBuffered), std::nullopt, 8},
    {Quantity::Ratio, run(Role::Narrow, kVacuum, kBuffered), writes(kRecordBytes), 1.2},
    {Quantity::Ratio, run(Role::Narrow, kAir, kBuffered), writes(kRecordBytes), 1.2},
    {Quantity::Ratio, run(Role::Narrow, kVacuum, kDefault), writes(kRecordBytes), 1.2},
    {Quantity::Ratio, run(Role::Narrow, kAir, kDefault), writes(kRecordBytes), 1.2},
    // The same limit on the shortest windows, a tenth of the lines: the
    // run's start, search and end weigh ten times as much there.
    {Quantity::Ratio, run(Role::ShortestVacuum, kVacuum, kBuffered), writes(kRecordBytes), 1.2},
    {Quantity::Ratio, run(Role::ShortestAir, kAir, kBuffered), writes(kRecordBytes), 1.2},
    {Quantity::Ratio, run(Role::ShortestVacuum, kVacuum, kDefault), writes(kRecordBytes), 1.2},
    {Quantity::Ratio, run(Role::ShortestAir, kAir, kDefault), writes(kRecordBytes), 1.2},
    {Quantity::Throughput, concurrent(4, kBuffered), run(Role::Tenth, kVacuum, kBuffered), 0.9},
    {Quantity::Throughput, concurrent(8, kBuffered), run(Role::Tenth, kVacuum, kBuffered), 0.9},
    // Not targets: the same for processes that only make the tenth's write
    // calls, the floor of what k runs at once can reach here.
    {Quantity::Throughput, concurrentWrites(4, kRunBlock), writes(kRunBlock)},
    {Quantity::Throughput, concurrentWrites(8, kRunBlock), writes(kRunBlock)},
    {Quantity::Ratio, run(Role::Whole, kVacuum, kDefault), writes(kRecordBytes), 1.05},
    {Quantity::Ratio, run(Role::Whole, kAir, kDefault), writes(kRecordBytes), 1.05},
    {Quantity::PeakRss, run(Role::Whole, kVacuum, kDefault), std::nullopt, 8},
    {Quantity::PeakRss, run(Role::Whole, kAir, kDefault), std::nullopt, 8},
    {Quantity::Throughput, concurrent(4, kDefault), run(Role::Tenth, kVacuum, kDefault), 0.9},
    {Quantity::Throughput, concurrent(8, kDefault), run(Role::Tenth, kVacuum, kDefault), 0.9},
    {Quantity::Throughput, concurrentWrites(4, kRecordBytes), writes(kRecordBytes)},
    {Quantity::Throughput, concurrentWrites(8, kRecordBytes), writes(kRecordBytes)},
    {Quantity::SameBytes, run(Role::Whole, kVacuum, kDefault), run(Role::Whole, kVacuum, kBuffered)},
    {Quantity::SameBytes, run(Role::Whole, kAir, kDefault), run(Role::Whole, kAir, kBuffered)},
    {Quantity::SameBytes, run(Role::Tenth, kVacuum, kDefault), run(Role::Tenth, kVacuum, kBuffered)},
    {Quantity::SameBytes, run(Role::Narrow, kVacuum, kDefault), run(Role::Narrow, kVacuum, kBuffered)},
    {Quantity::SameBytes, run(Role::Narrow, kAir, kDefault), run(Role::Narrow, kAir, kBuffered)},
    {Quantity::SameBytes, run(Role::ShortestVacuum, kVacuum, kDefault), run(Role::ShortestVacuum, kVacuum, kBuffered)},
    {Quantity::SameBytes, run(Role::ShortestAir, kAir, kDefault), run(Role::ShortestAir, kAir, kBuffered)},
};

// Windows on the generated list (300 to 9999.98 nm, about 9.4 lines per KWL
// step). The run takes lines from WLBEG - 1 to WLEND + 1 nm. The quick mode
// stands a tenth in for the whole list and a hundredth for the tenth.
struct Window {
  const char* name;
  double WLBEG;
  double WLEND;
};

Window windowFor(Role role, bool quick) {
  switch (role) {
    case Role::Whole:
      return quick ? Window{"tenth 1000..1420 nm (quick, for the whole list)", 1000, 1420}
                   : Window{"whole list", 100, 20000};
    case Role::Tenth:
      return quick ? Window{"hundredth 1000..1042 nm (quick, for the tenth)", 1000, 1042}
                   : Window{"tenth 1000..1420 nm", 1000, 1420};
    case Role::Narrow:  // about 3,800 lines near the end of the list, vacuum and air
      return Window{"narrow 9990..9990.01 nm", 9990, 9990.01};
    case Role::ShortestVacuum:  // WLMAX 300.005 nm: the first lines of the list
      return Window{"shortest", 200, 299.005};
    case Role::ShortestAir:  // air moves the list start to about 299.913 nm
      return Window{"shortest", 200, 298.92};
  }
  return {};
}

// ---- settings and records of what ran ---------------------------------------

struct Settings {
  std::string varnel, floor, makeControl, list, work, linesDir, out;
  int runs = 0;
  bool quick = false;
  bool planOnly = false;
  std::vector<std::string> only;
};

struct Sample {
  double wall = 0, user = 0, sys = 0;
  long rssKib = 0;
  long long lines = 0;
};

struct JobRecord {
  std::string description;
  std::vector<Sample> samples;
  bool probed = false;
  bool probePaired = false;  // a long probe stands in one pair, once
  Sample probe;
  std::uint64_t hash = 0;  // of the probe's line file, for varnel runs
};

Settings S;
std::map<std::string, JobRecord> jobs;
std::ofstream details;
struct stat listStat {};

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "measure: %s\n", text.c_str());
  std::exit(1);
}

double now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

std::string thousands(long long n) {
  const std::string digits = std::to_string(n);
  std::string s;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0 && digits[i - 1] != '-') s += ',';
    s += digits[i];
  }
  return s;
}

std::string format(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

std::string duration(double s) { return s < 0.1 ? format("%.2f ms", s * 1000) : format("%.2f s", s); }

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <typename F>
double medianOf(const std::vector<Sample>& samples, F field) {
  std::vector<double> v;
  for (const Sample& s : samples) v.push_back(field(s));
  return median(v);
}

// ---- processes --------------------------------------------------------------

std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("FORT", 0) == 0 || v.rfind("FOR_PRINT=", 0) == 0 || v.rfind("VARNEL_BUFFER=", 0) == 0) continue;
    env.push_back(v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

struct Child {
  pid_t pid = -1;
  std::string errFile;
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& errFile) {
  std::vector<char*> a, e;
  for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  e.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null < 0 || err < 0 || ::chdir(S.work.c_str()) != 0) ::_exit(126);
    ::dup2(null, 1);
    ::dup2(err, 2);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  return Child{pid, errFile};
}

Sample reap(const Child& c, const std::string& what) {
  int status = 0;
  rusage usage{};
  if (::wait4(c.pid, &status, 0, &usage) != c.pid) die("wait4 failed");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream err(c.errFile);
    std::stringstream text;
    text << err.rdbuf();
    die(what + " ended with " +
        (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                           : "signal " + std::to_string(WTERMSIG(status))) +
        "; its stderr:\n" + text.str());
  }
  ::unlink(c.errFile.c_str());
  Sample s;
  s.user = seconds(usage.ru_utime);
  s.sys = seconds(usage.ru_stime);
  s.rssKib = usage.ru_maxrss;
  return s;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) die("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream text;
  text << f.rdbuf();
  if (!f) die("cannot read " + path);
  return text.str();
}

long long fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::uint64_t hashFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) die("cannot read " + path);
  std::vector<unsigned char> buf(kMiB);
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Word by word: line files are whole 40-byte records, and reads from the
  // page cache come in whole blocks but the last.
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
    const auto bytes = static_cast<std::size_t>(n);
    std::size_t i = 0;
    for (std::uint64_t w; i + 8 <= bytes; i += 8) {
      std::memcpy(&w, &buf[i], 8);
      h = (h ^ w) * 0x100000001b3ull;
    }
    for (; i < bytes; ++i) h = (h ^ buf[i]) * 0x100000001b3ull;
  }
  ::close(fd);
  return h;
}

// ---- jobs ---------------------------------------------------------------------

std::string modeName(bool buffered) { return buffered ? std::string("buffered") : std::string("default"); }
std::string medium(int IFVAC) { return IFVAC ? "vacuum" : "air"; }

std::string describe(const Job& j, long long lines) {
  const std::string records = lines > 0 ? thousands(lines) + " records" : std::string("the run's records");
  switch (j.kind) {
    case Kind::Varnel:
      return std::string(windowFor(j.role, S.quick).name) + ", " + medium(j.IFVAC) + ", " + modeName(j.buffered);
    case Kind::Concurrent:
      return std::to_string(j.k) + " concurrent " + windowFor(j.role, S.quick).name + ", " + medium(j.IFVAC) +
             ", " + modeName(j.buffered);
    case Kind::Writes:
      return records + " in " + thousands(static_cast<long long>(j.block)) + "-byte writes";
    case Kind::HandedWrites:
      return records + " in " + thousands(static_cast<long long>(j.block)) +
             "-byte writes of blocks another thread has just filled";
    case Kind::ConcurrentWrites:
      return std::to_string(j.k) + " concurrent processes, each a tenth's records in " +
             thousands(static_cast<long long>(j.block)) + "-byte writes";
    case Kind::Loop:
      return "C loop, " + records + ": 1 MiB reads, exp + log, " +
             thousands(static_cast<long long>(kRunBlock)) + "-byte writes";
  }
  return {};
}

// Floors take the record count of the run they stand beside.
std::string keyOf(const Job& j, long long lines) {
  return j.kind == Kind::Varnel || j.kind == Kind::Concurrent || j.kind == Kind::ConcurrentWrites ? describe(j, 0)
                                                                                                : describe(j, lines);
}

struct VarnelFiles {
  std::string lines, spare, control, err;
};

VarnelFiles filesFor(const std::string& tag) {
  return {S.linesDir + "/" + tag + ".lines", S.work + "/" + tag + ".spare", S.work + "/" + tag + ".control",
          S.work + "/" + tag + ".stderr"};
}

// The control record of a window, made once by make-control; every run gets
// a fresh copy, since a run rewrites it.
const std::string& controlBytes(Role role, int IFVAC) {
  static std::map<std::pair<Role, int>, std::string> made;
  auto it = made.find({role, IFVAC});
  if (it != made.end()) return it->second;
  const Window w = windowFor(role, S.quick);
  const std::string path = S.work + "/window.control";
  const Child c = spawn({S.makeControl, "--out", path, "NLINES=0", "IFVAC=" + std::to_string(IFVAC),
                         "WLBEG=" + format("%.17g", w.WLBEG), "WLEND=" + format("%.17g", w.WLEND),
                         "RATIOLG=2e-6", "LINOUT=1"},
                        environmentWith({}), S.work + "/make-control.stderr");
  reap(c, "make-control");
  std::string bytes = readFile(path);
  ::unlink(path.c_str());
  return made[{role, IFVAC}] = bytes;
}

// The files a run starts from; made before the clock starts, since the
// floors make none.
void prepareVarnel(const Job& j, const VarnelFiles& f) {
  writeFile(f.lines, "");
  writeFile(f.spare, "");
  writeFile(f.control, controlBytes(j.role, j.IFVAC));
}

Child startVarnel(const Job& j, const VarnelFiles& f) {
  std::vector<std::string> env = {"FORT11=" + S.list, "FORT12=" + f.lines, "FORT14=" + f.spare,
                                  "FORT93=" + f.control};
  if (j.buffered) env.push_back(std::string("VARNEL_BUFFER=") + kBuffer);
  return spawn({S.varnel}, environmentWith(env), f.err);
}

void removeFiles(const VarnelFiles& f) {
  ::unlink(f.lines.c_str());
  ::unlink(f.spare.c_str());
  ::unlink(f.control.c_str());
}

// A floor's control file, which it rewrites and syncs at its end as a run
// does: made before the clock starts, as the run's is.
void prepareFloor(const std::string& out) { writeFile(out + ".control", std::string(2856, '\0')); }

void removeFloor(const std::string& out) {
  ::unlink(out.c_str());
  ::unlink((out + ".control").c_str());
}

long long linesIn(const VarnelFiles& f) {
  const long long bytes = fileSize(f.lines);
  if (bytes < 0 || bytes % kRecordBytes != 0) die("line file " + f.lines + " holds " + std::to_string(bytes) + " bytes");
  return bytes / kRecordBytes;
}

// Processes started together: their CPU times added up, the largest peak.
Sample reapAll(const std::vector<Child>& children, const std::string& what) {
  Sample s;
  for (const Child& c : children) {
    const Sample one = reap(c, what);
    s.user += one.user;
    s.sys += one.sys;
    s.rssKib = std::max(s.rssKib, one.rssKib);
  }
  return s;
}

// One timed run of a job; `lines` is the record count for floors. With
// `hash` the line file of a varnel run is hashed before it goes.
Sample runOnce(const Job& j, long long lines, std::uint64_t* hash = nullptr) {
  const std::string what = describe(j, lines);
  Sample s;
  if (j.kind == Kind::Varnel) {
    const VarnelFiles f = filesFor("run");
    prepareVarnel(j, f);
    ::sync();
    const double t0 = now();
    const Child c = startVarnel(j, f);
    s = reap(c, what);
    s.wall = now() - t0;
    s.lines = linesIn(f);
    if (hash) *hash = hashFile(f.lines);
    removeFiles(f);
  } else if (j.kind == Kind::Concurrent) {
    std::vector<VarnelFiles> files;
    for (int i = 1; i <= j.k; ++i) files.push_back(filesFor("c" + std::to_string(i)));
    for (const VarnelFiles& f : files) prepareVarnel(j, f);
    ::sync();
    const double t0 = now();
    std::vector<Child> children;
    for (const VarnelFiles& f : files) children.push_back(startVarnel(j, f));
    s = reapAll(children, what);
    s.wall = now() - t0;
    for (const VarnelFiles& f : files) {
      s.lines += linesIn(f);
      removeFiles(f);
    }
  } else if (j.kind == Kind::ConcurrentWrites) {
    const long long each = lines;
    std::vector<std::string> outs;
    for (int i = 1; i <= j.k; ++i) outs.push_back(S.linesDir + "/floor" + std::to_string(i) + ".out");
    for (const std::string& out : outs) prepareFloor(out);
    ::sync();
    const double t0 = now();
    std::vector<Child> children;
    for (const std::string& out : outs)
      children.push_back(spawn({S.floor, "write", std::to_string(each), std::to_string(j.block), out},
                               environmentWith({}), S.work + "/floor.stderr"));
    s = reapAll(children, what);
    s.wall = now() - t0;
    for (const std::string& out : outs) {
      s.lines += fileSize(out) / kRecordBytes;
      removeFloor(out);
    }
    if (s.lines != each * j.k) die(what + " wrote " + std::to_string(s.lines) + " records");
  } else {
    const std::string out = S.linesDir + "/floor.out";
    std::vector<std::string> argv = {S.floor};
    if (j.kind == Kind::Writes || j.kind == Kind::HandedWrites)
      argv.insert(argv.end(), {j.kind == Kind::Writes ? "write" : "handed", std::to_string(lines),
                               std::to_string(j.block), out});
    else
      argv.insert(argv.end(), {"loop", S.list, std::to_string(lines), out});
    prepareFloor(out);
    ::sync();
    const double t0 = now();
    const Child c = spawn(argv, environmentWith({}), S.work + "/floor.stderr");
    s = reap(c, what);
    s.wall = now() - t0;
    s.lines = fileSize(out) / kRecordBytes;
    removeFloor(out);
    if (s.lines != lines) die(what + " wrote " + std::to_string(s.lines) + " records");
  }
  details << what << ": wall " << format("%.6f", s.wall) << " s, user " << s.user << " s, sys " << s.sys
          << " s, peak RSS " << s.rssKib << " KiB, " << s.lines << " lines" << std::endl;
  return s;
}

JobRecord& recordOf(const Job& j, long long lines) {
  JobRecord& r = jobs[keyOf(j, lines)];
  if (r.description.empty()) r.description = describe(j, lines);
  return r;
}

// Every run of a job must give the lines of its first.
Sample timed(const Job& j, long long lines) {
  JobRecord& r = recordOf(j, lines);
  Sample s = runOnce(j, lines);
  if (r.probed && s.lines != r.probe.lines)
    die(r.description + ": " + std::to_string(s.lines) + " lines, the first run had " + std::to_string(r.probe.lines));
  r.samples.push_back(s);
  return s;
}

// The first run of a job gives its lines (and the hash of its line file);
// it counts as a sample only when the run is long (a warm-up otherwise).
JobRecord& probe(const Job& j) {
  JobRecord& r = recordOf(j, 0);
  if (r.probed) return r;
  std::fprintf(stderr, "== %s\n", r.description.c_str());
  // k writers of a tenth's records each: the tenth is run first.
  const long long lines = j.kind == Kind::ConcurrentWrites ? probe(run(Role::Tenth, kVacuum, kBuffered)).probe.lines : 0;
  r.probe = runOnce(j, lines, j.kind == Kind::Varnel ? &r.hash : nullptr);
  r.probed = true;
  if (r.probe.wall >= kLongRun) r.samples.push_back(r.probe);
  return r;
}

void checkList() {
  struct stat st {};
  if (::stat(S.list.c_str(), &st) != 0 || st.st_size != listStat.st_size ||
      st.st_mtim.tv_sec != listStat.st_mtim.tv_sec || st.st_mtim.tv_nsec != listStat.st_mtim.tv_nsec)
    die("the source list " + S.list + " changed during the run");
}

// ---- rows -------------------------------------------------------------------------

struct Row {
  std::string measurement, median, comparedWith, value, target, verdict;
};

bool coresFor(const Target& t) {
  return (t.subject.kind != Kind::Concurrent && t.subject.kind != Kind::ConcurrentWrites) ||
         t.subject.k <= static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
}

std::string rowName(const Target& t) {
  const std::string subject = describe(t.subject, 0);
  switch (t.quantity) {
    case Quantity::PeakRss: return "peak RSS, " + subject;
    case Quantity::SameBytes:
      return "line file, " + std::string(windowFor(t.subject.role, S.quick).name) + ", " + medium(t.subject.IFVAC) +
             ": default vs buffered";
    default: return subject;
  }
}

std::string verdict(bool ok) { return ok ? "holds" : "MISSED"; }

Row measurePairs(const Target& t) {
  JobRecord& subject = probe(t.subject);
  // A floor beside k processes at once makes the records of one of them.
  const long long lines = t.subject.kind == Kind::Concurrent          ? 0
                          : t.subject.kind == Kind::ConcurrentWrites ? subject.probe.lines / t.subject.k
                                                                      : subject.probe.lines;
  const Job& ref = *t.reference;
  const bool longRun = subject.probe.wall >= kLongRun;
  const int pairs = longRun ? S.runs : 3 * S.runs;
  if (ref.kind == Kind::Varnel) probe(ref);
  else if (!longRun) runOnce(ref, lines);  // warm-up of a short floor
  std::vector<double> a, b, values;
  for (int i = 0; i < pairs; ++i) {
    Sample s, r;
    if (i == 0 && longRun && !subject.probePaired) {
      s = subject.probe;  // already a sample
      subject.probePaired = true;
      r = timed(ref, lines);
    } else if (i % 2 == 0) {
      s = timed(t.subject, lines);
      r = timed(ref, lines);
    } else {
      r = timed(ref, lines);
      s = timed(t.subject, lines);
    }
    a.push_back(s.wall);
    b.push_back(r.wall);
    switch (t.quantity) {
      case Quantity::Ratio: values.push_back(s.wall / r.wall); break;
      case Quantity::Speedup: values.push_back(r.wall / s.wall); break;
      default: values.push_back(t.subject.k * r.wall / s.wall); break;
    }
  }
  const double v = median(values);
  Row row;
  row.measurement = rowName(t);
  if (t.subject.kind == Kind::Varnel) row.measurement += " (" + thousands(lines) + " lines)";
  row.median = duration(median(a));
  row.comparedWith = describe(ref, lines) + ": " + duration(median(b));
  row.value = format("%.3f", v);
  if (t.quantity == Quantity::Ratio) row.target = std::isnan(t.limit) ? "(reference)" : "≤ " + format("%g", t.limit);
  if (t.quantity == Quantity::Speedup) {
    row.value = "speed-up " + format("%.2f", v) + "×";
    row.target = "≥ " + format("%g", t.limit) + "×";
  }
  if (t.quantity == Quantity::Throughput) {
    row.value = "throughput " + format("%.2f", v) + "×";
    row.target = std::isnan(t.limit) ? "(reference)" : "≥ " + format("%g", t.limit * t.subject.k) + "×";
  }
  const double limit = t.quantity == Quantity::Throughput ? t.limit * t.subject.k : t.limit;
  row.verdict = std::isnan(limit) ? "" : verdict(t.quantity == Quantity::Ratio ? v <= limit : v >= limit);
  row.measurement += ", " + std::to_string(pairs) + (pairs == 1 ? " pair" : " pairs");
  return row;
}

Row measure(const Target& t) {
  if (!coresFor(t)) {
    return {rowName(t), "", "", "", "", "skipped: " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " cores"};
  }
  if (t.quantity == Quantity::PeakRss) {
    JobRecord& r = probe(t.subject);
    while (static_cast<int>(r.samples.size()) < S.runs) timed(t.subject, 0);
    // The largest of every run of the job, the warm-up included.
    long peak = r.probe.rssKib;
    for (const Sample& s : r.samples) peak = std::max(peak, s.rssKib);
    const std::size_t runs = r.samples.size() + (r.probe.wall >= kLongRun ? 0 : 1);
    const long limit = static_cast<long>(t.limit * 1024) +
                       (t.subject.buffered ? kBlocksHeld * static_cast<long>(kBufferBytes / 1024) : 0);
    return {rowName(t) + ", largest of " + std::to_string(runs) + " runs", std::to_string(peak) + " KiB", "", "",
            "≤ " + std::to_string(limit) + " KiB", verdict(peak <= limit)};
  }
  if (t.quantity == Quantity::SameBytes) {
    const JobRecord& a = probe(t.subject);
    const JobRecord& b = probe(*t.reference);
    const bool same = a.hash == b.hash && a.probe.lines == b.probe.lines;
    return {rowName(t), same ? "identical" : "DIFFER", "hash of the bytes", "", "identical", verdict(same)};
  }
  return measurePairs(t);
}

bool selected(const Target& t) {
  if (S.only.empty()) return true;
  const std::string text = rowName(t) + " | " + (t.reference ? describe(*t.reference, 0) : std::string());
  return std::any_of(S.only.begin(), S.only.end(), [&](const std::string& o) { return text.find(o) != std::string::npos; });
}

std::string machine() {
  std::ifstream cpu("/proc/cpuinfo");
  std::string line, model = "unknown CPU";
  while (std::getline(cpu, line))
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  utsname u{};
  ::uname(&u);
  return std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " cores, " + model + ", kernel " + u.release;
}

void printTable(std::ostream& out, const std::vector<Row>& rows) {
  out << "| Measurement | Median | Compared with | Ratio | Target | Verdict |\n";
  out << "| --- | ---: | --- | ---: | --- | --- |\n";
  for (const Row& r : rows)
    out << "| " << r.measurement << " | " << r.median << " | " << r.comparedWith << " | " << r.value << " | "
        << r.target << " | " << r.verdict << " |\n";
  out << "\nEvery process measured, medians of its timed runs:\n\n";
  out << "| Process | Runs | Wall | User | System | Peak RSS | Lines |\n";
  out << "| --- | ---: | ---: | ---: | ---: | ---: | ---: |\n";
  for (const auto& [key, r] : jobs) {
    if (r.samples.empty()) continue;
    long peak = 0;
    for (const Sample& s : r.samples) peak = std::max(peak, s.rssKib);
    out << "| " << r.description << " | " << r.samples.size() << " | "
        << duration(medianOf(r.samples, [](const Sample& s) { return s.wall; })) << " | "
        << duration(medianOf(r.samples, [](const Sample& s) { return s.user; })) << " | "
        << duration(medianOf(r.samples, [](const Sample& s) { return s.sys; })) << " | " << peak << " KiB | "
        << thousands(r.samples.back().lines) << " |\n";
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: measure --varnel BIN --floor BIN --make-control BIN --list FILE --work DIR\n"
               "               [--lines-dir DIR] [--runs N] [--quick] [--only TEXT]... [--plan] [--out FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) std::exit(usage());
      return argv[++i];
    };
    if (a == "--varnel") S.varnel = value();
    else if (a == "--floor") S.floor = value();
    else if (a == "--make-control") S.makeControl = value();
    else if (a == "--list") S.list = value();
    else if (a == "--work") S.work = value();
    else if (a == "--lines-dir") S.linesDir = value();
    else if (a == "--out") S.out = value();
    else if (a == "--runs") S.runs = std::atoi(value().c_str());
    else if (a == "--only") S.only.push_back(value());
    else if (a == "--quick") S.quick = true;
    else if (a == "--plan") S.planOnly = true;
    else return usage();
  }
  if (S.runs <= 0) S.runs = S.quick ? 1 : 3;
  if (S.planOnly) {
    for (const Target& t : kTargets)
      if (selected(t)) std::printf("%s%s%s\n", rowName(t).c_str(), t.reference ? " | " : "",
                                   t.reference ? describe(*t.reference, 0).c_str() : "");
    return 0;
  }
  if (S.varnel.empty() || S.floor.empty() || S.makeControl.empty() || S.list.empty() || S.work.empty()) return usage();
  if (S.linesDir.empty()) S.linesDir = S.work;
  if (::stat(S.list.c_str(), &listStat) != 0) die("no source list " + S.list);
  details.open(S.work + "/details.txt", std::ios::trunc);
  const std::string header = "Machine: " + machine() + ". Wall time of whole processes; " +
                             std::to_string(S.runs) + (S.runs == 1 ? " pair" : " pairs") + " per row, " + std::to_string(3 * S.runs) +
                             " for runs under " + format("%g", kLongRun) + " s; buffered = VARNEL_BUFFER=" + kBuffer +
                             (S.quick ? "; QUICK mode: smaller windows, not a measurement" : "") + ".";
  details << header << std::endl;

  // Into the page cache before anything is timed.
  std::vector<char> buf(kMiB);
  const int fd = ::open(S.list.c_str(), O_RDONLY);
  while (fd >= 0 && ::read(fd, buf.data(), buf.size()) > 0) {
  }
  if (fd >= 0) ::close(fd);

  std::vector<Row> rows;
  for (const Target& t : kTargets) {
    if (!selected(t)) continue;
    rows.push_back(measure(t));
    checkList();
    const Row& r = rows.back();
    std::fprintf(stderr, "   %s: %s %s %s\n", r.measurement.c_str(), r.value.empty() ? r.median.c_str() : r.value.c_str(),
                 r.target.c_str(), r.verdict.c_str());
  }
  std::ostringstream table;
  table << header << "\n\n";
  printTable(table, rows);
  std::fputs(("\n" + table.str()).c_str(), stdout);
  if (!S.out.empty()) writeFile(S.out, table.str());
  return 0;
}
