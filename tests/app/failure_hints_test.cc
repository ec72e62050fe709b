// The hint line after the diagnostics of the first hour: which file a unit
// is and what makes it, what a file of the wrong kind looks like, which two
// names reach one file, who holds a lock, and the values a control record
// may hold. Every case runs the real binary on small files and checks the
// status, the diagnostic, the hint as the last line and every file after.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>

#include "support/diagnostics.h"
#include "support/run_fixtures.h"

namespace varnel::testing {
namespace {

// 1000 records in ascending wavelength from 300 nm: what a list looks like,
// far too short for the run's search.
std::string shortListBytes() {
  // Ten records in a row share one KWL, so the keys rise from 11407565 to 11407664 (i = 999 adds
  // 99) without being strictly ascending. A record is 8 bytes, which makes the list 8000 bytes
  // long; the hint for the short list quotes both the count and the first key, so a change here
  // must be carried over there.
  std::string bytes;
  // The explicit length 4 keeps the zero bytes; built from the literal alone, the string would end
  // at the first of them.
  for (std::int32_t i = 0; i < 1000; ++i) bytes += word(11407565 + i / 10) + std::string("\x01\x00\x01\x00", 4);
  return bytes;
}

// A directory holding the four files under their default names, the list
// short but enough for every failure before the search's last record.
struct HintFiles : RunFiles {
  // The control record is valid from the start, so a case that changes nothing gets as far as the
  // search in the list, and a case that breaks one thing fails for that thing.
  HintFiles() {
    writeFile(list, shortListBytes());
    writeControl(controlFor(500.0, 501.0, 0));
  }
  // Every file and what it holds, links seen through.
  std::map<std::string, std::string> everyFile() const {
    // Keyed by path, so the order in which the directory is read does not matter, and a file
    // created or removed by the run shows up as much as a changed one. Subdirectories are not
    // entered.
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      if (entry.is_regular_file()) out[entry.path().string()] = readFile(entry.path().string());
    return out;
  }
  void setControl(double wlbeg, double wlend, double ratiolg) const {
    writeControl(controlFor(wlbeg, wlend, 0, ratiolg));
  }
};

// Without a precision, to_chars gives the fewest digits that read back as the same double. It
// writes no terminating zero, so the string is cut at the returned pointer; 64 bytes are ample, as
// the longest result is 24 characters.
std::string shortest(double value) {
  char text[64];
  const auto r = std::to_chars(text, text + sizeof text, value);
  return std::string(text, r.ptr);
}

// What one run must answer. The constructor takes the texts; a case that needs environment
// variables or redirected streams sets env and options on the object afterwards, and they stay
// empty otherwise.
struct Expected {
  Expected(int n, std::string l, std::string h, std::string s = "")
      : number(n), line(std::move(l)), hint(std::move(h)), systemError(std::move(s)) {}
  int number;
  std::string line;  // after "varnel: severe (N): "
  std::string hint;  // after "varnel: hint: "
  // The system's own error text, passed on to expectDiagnostic; the cases of a missing file and of
  // a lock give one, the others leave it empty.
  std::string systemError;
  EnvVars env;
  RunOptions options;
};

// One row of the table. The expectation is made by a function and not stored, because its texts
// hold paths, and in one case a process number, that exist only once the directory and the lock
// have been made.
struct Case {
  const char* what;
  std::function<Expected(HintFiles&)> setUp;
};

const std::string kNotFound = "No such file or directory";
const std::string kLocked = "An other process has this file locked for shared/exclusive use";

// The expected hint when the unit's default file is missing. The middle part is the same for the
// four units but for the number; a unit other than 11, 12 or 14 gets the text of unit 93.
std::string missingHint(int unit) {
  const std::string n = std::to_string(unit);
  const std::string named = ", named by FORT" + n + ", else fort." + n + " in the working directory; ";
  switch (unit) {
    case 11: return "unit 11 is the source line list" + named + "'varnel-tool source generate fort.11' writes a synthetic list of the full size";
    case 12: return "unit 12 is the line file the window is appended to" + named + "it must exist: ': > fort.12' makes an empty one";
    case 14: return "unit 14 is a spare file, never written" + named + "it must exist: ': > fort.14' makes one (or FORT14 may name another unit's file)";
    default: return "unit 93 is the control file" + named + "'varnel-tool control set fort.93 WLBEG=500 WLEND=501 RATIOLG=2e-6 IFVAC=0' writes one (the window 500 to 501 nm, air wavelengths)";
  }
}

// In an empty directory the units fail in their order of opening: each
// file made in turn shows the next unit's hint.
Expected missing(HintFiles& f, int unit) {
  // Removes the unit's file and those opened after it, keeping the earlier ones so that the run
  // gets past them: for unit 14, fort.14 and fort.93 go while fort.11 and fort.12 stay.
  for (int u : {11, 12, 14, 93})
    if (u >= unit) ::unlink(f.dir.file("fort." + std::to_string(u)).c_str());
  return Expected(29, "file not found, unit " + std::to_string(unit) + ", file " + f.dir.file("fort." + std::to_string(unit)),
                  missingHint(unit), kNotFound);
}

// Shared by the cases without a control record. With its two 4-byte length words the whole record
// takes 2856 bytes.
const std::string kControlShape =
    "a control file is one record, 2848 body bytes between two length words, which 'varnel-tool control set "
    "fort.93 WLBEG=500 WLEND=501 RATIOLG=2e-6 IFVAC=0' writes into an empty or missing file";

// An open file description lock of the test process, which names no
// process, as the lock of another run does not.
struct DescriptionLock {
  int fd = -1;
  explicit DescriptionLock(const std::string& path) {
    // A write lock needs a descriptor open for writing, hence O_RDWR although nothing is written.
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // Zeroed because the kernel refuses an open file description lock whose l_pid is not 0.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 1;
    fl.l_len = 4;
    // Unlike a classic process lock, this one survives when the same process opens and closes the
    // file elsewhere. That matters here: everyFile() reads the locked file in this process before
    // the run starts. F_OFD_SETLK does not wait, so a conflict fails the check at once.
    EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
  }
  // Closing the descriptor gives up the lock. A copied object would close it twice, so the test
  // holds it through a unique_ptr.
  ~DescriptionLock() { ::close(fd); }
};

TEST(FailureHintsTest, EachCommonFailureEndsWithItsHint) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // These three outlive the setUp functions that fill them: the lock or the open descriptor must
  // still be there when varnel runs, after setUp has returned. The loop releases them after the
  // run.
  std::unique_ptr<LockHolder> holder;
  std::unique_ptr<DescriptionLock> descriptionLock;
  int stdoutOnLines = -1;
  const Case cases[] = {
      {"empty directory", [](HintFiles& f) { return missing(f, 11); }},
      {"no line file", [](HintFiles& f) { return missing(f, 12); }},
      {"no spare file", [](HintFiles& f) { return missing(f, 14); }},
      {"no control file", [](HintFiles& f) { return missing(f, 93); }},
      {"FORT12 naming a missing file",
       [](HintFiles& f) {
         // The variable holds the name with a blank on either side, while the path and the hint
         // are expected without them. The file is not created, which is what makes the open fail.
         Expected e{29, "file not found, unit 12, file " + f.dir.file("new.lines"),
                    "unit 12 is the line file the window is appended to, named by FORT12, else fort.12 in the "
                    "working directory; it must exist: ': > new.lines' makes an empty one",
                    kNotFound};
         e.env = {{"FORT12", " new.lines "}};
         return e;
       }},
      {"empty control file",
       [](HintFiles& f) {
         writeFile(f.control, "");
         return Expected{24, "end-of-file during read, unit 93, file " + f.control,
                         "fort.93 holds no control record: it is an empty file; " + kControlShape};
       }},
      {"control file of a length word alone",
       [](HintFiles& f) {
         // Four bytes that announce a body of 2848 with nothing after them: the same end-of-file
         // status as an empty file, but a different description in the hint.
         writeFile(f.control, word(2848));
         return Expected{24, "end-of-file during read, unit 93, file " + f.control,
                         "fort.93 holds no control record: it is a file of no known kind; " + kControlShape};
       }},
      {"line file given as the control file",
       [](HintFiles& f) {
         // A valid fort.93 is still in the directory; FORT93 leads the run away from it to a file
         // whose first record has a 32-byte body, where 2848 are wanted.
         writeFile(f.dir.file("old.lines"), packedLines(3));
         Expected e{67, "input statement requires too much data, unit 93, file " + f.dir.file("old.lines"),
                    "old.lines holds a record too short for a control record: it looks like a line file (3 "
                    "records of 40 bytes), not a control file (one record of 2848 body bytes between two "
                    "length words); FORT93, else fort.93, names the control file"};
         e.env = {{"FORT93", "old.lines"}};
         return e;
       }},
      {"list too short",
       [](HintFiles& f) {
         // Nothing to set up: the 1000 records of HintFiles end long before the last record the
         // run asks for. The size in the hint is 65,912,356 records times 8 bytes.
         return Expected{36, "attempt to access non-existent record, unit 11, file " + f.list,
                         "fort.11 ends before record 65,912,356, the last of a source line list (527,298,848 "
                         "bytes): it looks like a source line list (1000 records of 8 bytes, KWL ascending from "
                         "11407565); 'varnel-tool source generate FILE' writes a synthetic list of the full size"};
       }},
      {"line file given as the list",
       [](HintFiles& f) {
         // 2 * 40 + 3 = 83 bytes, so the hint has to report the incomplete tail besides the whole
         // records.
         writeFile(f.dir.file("old.lines"), packedLines(2) + "xyz");
         Expected e{36, "attempt to access non-existent record, unit 11, file " + f.dir.file("old.lines"),
                    "old.lines ends before record 65,912,356, the last of a source line list (527,298,848 "
                    "bytes): it looks like a line file (2 records of 40 bytes and 3 bytes more); "
                    "'varnel-tool source generate FILE' writes a synthetic list of the full size"};
         e.env = {{"FORT11", "old.lines"}};
         return e;
       }},
      {"line file and control file one file",
       [](HintFiles& f) {
         // Unit 12 opens before unit 93, so the diagnostic blames unit 93 and names 12 as the unit
         // already connected. The hint shows how each name came about: one by its variable, the
         // other by default.
         Expected e{98, "file already connected to unit 12, unit 93, file " + f.control,
                    "FORT12=fort.93 and fort.93 (FORT93 unset) reach the same file; the run reads or writes "
                    "each file through one unit (unit 14 alone may share the file of unit 11, 12 or 93): name "
                    "another file in one of them"};
         e.env = {{"FORT12", "fort.93"}};
         return e;
       }},
      {"FOR_PRINT naming the line file",
       [](HintFiles& f) {
         Expected e{98, "file already connected to unit 12, unit -1, file " + f.lines,
                    "fort.12 (FORT12 unset) and FOR_PRINT=fort.12 reach the same file; the run reads or writes "
                    "each file through one unit (unit 14 alone may share the file of unit 11, 12 or 93): name "
                    "another file in one of them"};
         e.env = {{"FOR_PRINT", "fort.12"}};
         return e;
       }},
      {"standard output appending to the line file",
       [&](HintFiles& f) {
         // The run gets a bare descriptor here, so the clash cannot be seen from names: the
         // diagnostic calls the file stdout, and the hint speaks of standard output.
         stdoutOnLines = ::open(f.lines.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         Expected e{98, "file already connected to unit 12, unit -1, file stdout",
                    "fort.12 (FORT12 unset) and standard output reach the same file; the run reads or writes "
                    "each file through one unit (unit 14 alone may share the file of unit 11, 12 or 93): name "
                    "another file in one of them"};
         e.options.streams = {{1, stdoutOnLines}};
         return e;
       }},
      {"line file held by another run",
       [&](HintFiles& f) {
         descriptionLock = std::make_unique<DescriptionLock>(f.lines);
         return Expected{269, kLocked + ", unit 12, file " + f.lines,
                         "another process holds fort.12: a varnel run on the same file, or a varnel-tool command "
                         "that writes it; start the run again once that has ended",
                         "Resource temporarily unavailable"};
       }},
      {"control file locked by a process that the lock names",
       [&](HintFiles& f) {
         // Made before the expectation, since the holder's process number is part of the hint. It
         // locks the same four bytes from offset 1 as DescriptionLock does.
         holder = std::make_unique<LockHolder>(f.control, F_WRLCK, 1, 4);
         return Expected{269, kLocked + ", unit 93, file " + f.control,
                         "another process holds fort.93 (process " + std::to_string(holder->pid) +
                             "): a varnel run on the same file, or a varnel-tool command that writes it; start "
                             "the run again once that has ended",
                         "Resource temporarily unavailable"};
       }},
      {"WLBEG below zero",
       [](HintFiles& f) {
         // WLEND and RATIOLG stay valid, so the refusal can come from WLBEG alone.
         f.setControl(-5.0, 501.0, 2e-6);
         return Expected{95, "control record WLBEG is not a positive number, unit 93, file " + f.control,
                         "WLBEG, the window's start in nm, is -5 in fort.93: it must be a positive finite number "
                         "('varnel-tool control set fort.93 WLBEG=500' sets it)"};
       }},
      {"RATIOLG zero",
       [](HintFiles& f) {
         f.setControl(500.0, 501.0, 0.0);
         return Expected{96, "control record RATIOLG is not a positive number, unit 93, file " + f.control,
                         "RATIOLG, the grid step in the natural logarithm of the wavelength, is 0 in fort.93: it "
                         "must be a positive finite number, such as 2e-6 ('varnel-tool control set fort.93 "
                         "RATIOLG=2e-6' sets it)"};
       }},
      {"grid start beyond 32 bits",
       [](HintFiles& f) {
         // ln(1e-300) is about -690.78, and divided by 1e-7 it gives about -6.9e9, far below the
         // lower limit of -2147483649. The volatiles keep the compiler from working out the
         // quotient at build time; its shortest digits are compared as text, so a difference in
         // the last bit would show.
         volatile double wlbeg = 1e-300, ratiolg = 1e-7;
         f.setControl(wlbeg, 501.0, ratiolg);
         return Expected{97, "control record puts the grid start beyond the 32-bit index range, unit 93, file " + f.control,
                         "ln(WLBEG) / RATIOLG is " + shortest(std::log(wlbeg) / ratiolg) +
                             " for WLBEG 1e-300 and RATIOLG 1e-07 in fort.93: the grid start must lie above "
                             "-2147483649 and below 2147483647 (a 32-bit grid index); a larger RATIOLG, or a "
                             "WLBEG nearer 1 nm, brings it within"};
       }},
      {"WLEND not a number",
       [&](HintFiles& f) {
         f.setControl(500.0, nan, 2e-6);
         return Expected{99, "control record WLEND is not a number, unit 93, file " + f.control,
                         "WLEND, the window's end in nm, is nan in fort.93: it must be a number, inf for a window "
                         "to the end of the list ('varnel-tool control set fort.93 WLEND=501' sets it)"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HintFiles f;
    const Expected e = c.setUp(f);
    // Taken after setUp, so the files a case prepares count as the starting state and only what
    // the run does can make a difference.
    const auto before = f.everyFile();
    const RunResult r = runVarnel(f.dir, e.env, e.options);
    // The exchange leaves -1 behind, so later cases do not close a descriptor number that may by
    // then belong to something else.
    if (stdoutOnLines >= 0) ::close(std::exchange(stdoutOnLines, -1));
    holder.reset();
    descriptionLock.reset();
    expectDiagnostic(r, e.number, e.line, e.systemError);
    const std::vector<std::string> lines = linesOf(r.err);
    // Stops here on an empty stream, because back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    // The check after this one searches from the front: the first hint must start exactly one last
    // line and its newline before the end, which rules out a second hint as well as text after it.
    EXPECT_EQ(lines.back(), "varnel: hint: " + e.hint);
    // One hint, after the traceback, and the stream ends with it.
    EXPECT_EQ(r.err.find("varnel: hint: "), r.err.size() - lines.back().size() - 1) << r.err;
    EXPECT_EQ(f.everyFile(), before);
  }
}

// The hint goes where the diagnostic goes: to FORT0's file after it, to
// nothing on a standard error that is a unit's file, and a broken or closed
// standard error leaves the status as it is.
TEST(FailureHintsTest, TheHintFollowsTheDiagnosticWhereverItGoes) {
  const std::string hint = "varnel: hint: fort.93 holds no control record: it is an empty file; " + kControlShape + "\n";
  {
    HintFiles f;
    writeFile(f.control, "");
    const RunResult r = runVarnel(f.dir, {{"FORT0", "diag.log"}});
    EXPECT_EQ(r.exitStatus, 24);
    EXPECT_EQ(r.err, "");
    // FORT0's relative name is looked up in the run's directory. The log is a new file there, so
    // this part does not compare the directory before and after.
    const std::string log = readFile(f.dir.file("diag.log"));
    EXPECT_EQ(log.rfind(diagnosticStart(24, "end-of-file during read, unit 93, file " + f.control), 0), 0u) << log;
    // Guards the subtraction below, which would wrap around for a log shorter than the hint and
    // make substr throw.
    ASSERT_GE(log.size(), hint.size());
    EXPECT_EQ(log.substr(log.size() - hint.size()), hint);
  }
  for (const char* stream : {"unit's file", "closed", "broken pipe"}) {
    SCOPED_TRACE(stream);
    HintFiles f;
    writeFile(f.control, "");
    // Two whole records give the line file known contents, so a diagnostic appended to it would
    // change the snapshot.
    writeFile(f.lines, packedLines(2));
    const auto before = f.everyFile();
    // Stays -1 in the "closed" case, which hands the run no descriptor for standard error.
    int fd = -1;
    int ends[2] = {-1, -1};
    if (std::string(stream) == "unit's file") {
      fd = ::open(f.lines.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    } else if (std::string(stream) == "broken pipe") {
      // With the read end closed at once the pipe has no reader, so a write to it raises SIGPIPE
      // or fails with EPIPE. The exit status must be 24 all the same.
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      ::close(ends[0]);
      fd = ends[1];
    }
    RunOptions o;
    o.streams = {{2, fd}};
    const RunResult r = runVarnel(f.dir, {}, o);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(r.exitStatus, 24);
    EXPECT_EQ(f.everyFile(), before);
  }
}

}  // namespace
}  // namespace varnel::testing
