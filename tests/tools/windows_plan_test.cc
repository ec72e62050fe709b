// `varnel-tool windows plan` on the shared list: the windows tile the range
// exactly, each directory holds what a plain run needs, the predictions
// are what runs append, and every refusal leaves nothing behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/control_file.h"
#include "lib/window_planning.h"
#include "support/run_fixtures.h"
#include "support/sparse_list.h"
#include "support/window_plans.h"

namespace varnel::testing {
namespace {

// No tolerance: a window's end and the next one's beginning must be the same double, or a line
// between them could be taken twice or not at all.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The names in a directory, sorted; {"(absent)"} when it does not exist.
std::vector<std::string> namesIn(const std::string& path) {
  // An existing empty directory gives an empty list and so differs from "(absent)", which lets the
  // refusal test tell a directory that was never made from one left empty.
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return {"(absent)"};
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  ::closedir(d);
  // readdir promises no order; sorted, the names can be compared with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// Turns n windows into n + 1 edges: the first WLBEG once, then each WLEND. On the way it checks
// that each window begins on the very double where the last ended. That check does not stop the
// walk, so callers still get the full list; a plan without windows gives an empty one.
std::vector<double> edgesOf(const MadePlan& p) {
  std::vector<double> e;
  for (const auto& w : p.plan.windows) {
    if (e.empty()) e.push_back(w.WLBEG);
    EXPECT_TRUE(sameBits(w.WLBEG, e.back())) << "window " << w.number << " does not begin where the last ended";
    e.push_back(w.WLEND);
  }
  return e;
}

TEST(WindowsPlan, EachWindowDirectoryIsWhatAPlainRunNeedsAndRunsAsPredicted) {
  MadePlan p;
  makePlan(p, {"--range", "300.1", "307.3", "--count", "7", "--air", "--ratiolg", "3e-6"});
  ASSERT_EQ(p.made.exitStatus, 0) << p.made.err;
  char canonical[PATH_MAX];
  // The plan must name the list by its resolved path, and each fort.11 is compared with the same
  // string further down.
  ASSERT_NE(::realpath(sharedListPath().c_str(), canonical), nullptr);
  EXPECT_EQ(p.plan.list, canonical);
  ASSERT_EQ(p.plan.windows.size(), 7u);
  std::vector<std::string> names = {"windows.plan"};
  // Windows count from 1, as in the manifest; with only seven of them "w000" and one digit make
  // the whole name.
  for (std::size_t w = 1; w <= 7; ++w) {
    SCOPED_TRACE("window " + std::to_string(w));
    const auto& planned = p.planned(w);
    EXPECT_EQ(planned.directory, "w000" + std::to_string(w));
    names.push_back(planned.directory);
    // Looked at before the window is run, while the directory holds just what planning made.
    EXPECT_EQ(namesIn(p.window(w, "")),
              (std::vector<std::string>{"fort.11", "fort.12", "fort.14", "fort.93", "window.lock"}));
    // readlink writes no terminating NUL: the zeroed array, read into one byte short of its size,
    // supplies it.
    char target[PATH_MAX] = {};
    ASSERT_GT(::readlink(p.window(w, "fort.11").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, canonical);
    EXPECT_EQ(fileSize(p.window(w, "fort.12")), 0);
    EXPECT_EQ(fileSize(p.window(w, "fort.14")), 0);
    EXPECT_EQ(fileSize(p.window(w, "window.lock")), 0);
    // The control file and the manifest must hold the same doubles, since the run goes by the one
    // and the plan by the other. IFVAC 0 comes from --air.
    const ControlRecord c = toolkit::loadControlFile(p.window(w, "fort.93")).record;
    EXPECT_EQ(c.NLINES, 0);
    EXPECT_EQ(c.IFVAC, 0);
    EXPECT_EQ(c.LINOUT, 1);
    EXPECT_TRUE(sameBits(c.WLBEG, planned.WLBEG));
    EXPECT_TRUE(sameBits(c.WLEND, planned.WLEND));
    EXPECT_TRUE(sameBits(c.RATIOLG, 3e-6));
    EXPECT_EQ(planned.IFVAC, 0);
    EXPECT_EQ(planned.bytes, 40 * planned.records);
    // The prediction is what the run appends.
    const RunResult r = runWindow(p, w);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // NLINES was 0 before the run, so its value now is the number of records this run counted.
    EXPECT_EQ(toolkit::loadControlFile(p.window(w, "fort.93")).record.NLINES, planned.records);
    EXPECT_EQ(fileSize(p.window(w, "fort.12")), planned.bytes);
  }
  // "windows.plan" went in first but belongs after the directories: '0' sorts before 'i'.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(namesIn(p.path), names);
  // The totals, printed before anything was written: the margins make the
  // windows append more than one window of the whole range.
  std::int64_t sum = 0;
  for (const auto& w : p.plan.windows) sum += w.records;
  // One window of the whole range, run for real beside the plan.
  const ScratchDir single;
  ASSERT_EQ(::symlink(sharedListPath().c_str(), single.file("fort.11").c_str()), 0);
  writeFile(single.file("fort.12"), "");
  writeFile(single.file("fort.14"), "");
  // The same start values that the plan's own control files were found to hold, but with the whole
  // range, so the two results differ only by the division into windows.
  ASSERT_EQ(runTool("make-control", {"--out", single.file("fort.93"), "NLINES=0", "LINOUT=1", "IFVAC=0",
                                     "WLBEG=300.1", "WLEND=307.3", "RATIOLG=3e-6"})
                .exitStatus,
            0);
  const RunResult whole = runVarnel(single);
  ASSERT_EQ(whole.exitStatus, 0) << whole.err;
  // What the windows append beyond this number are repeats: if they appended 1050 records and the
  // single run 1000, the command should report 50 in more than one window.
  const long long once = fileSize(single.file("fort.12")) / 40;
  ASSERT_GT(once, 0);
  char totals[256];
  std::snprintf(totals, sizeof totals,
                "the windows append %lld records (%lld bytes); %lld records fall in more than one window",
                static_cast<long long>(sum), static_cast<long long>(40 * sum), static_cast<long long>(sum - once));
  EXPECT_NE(p.made.out.find(totals), std::string::npos) << p.made.out;
}

TEST(WindowsPlan, CountedWindowsTileTheRangeExactly) {
  MadePlan p;
  makePlan(p, {"--range", "300.1", "307.3", "--count", "7"});
  ASSERT_EQ(p.made.exitStatus, 0) << p.made.err;
  const std::vector<double> e = edgesOf(p);
  ASSERT_EQ(e.size(), 8u);
  // Read from the same decimals as the command line gets; volatile leaves the arithmetic on them
  // to run time.
  volatile double A = std::strtod("300.1", nullptr), B = std::strtod("307.3", nullptr);
  EXPECT_TRUE(sameBits(e.front(), A));
  EXPECT_TRUE(sameBits(e.back(), B));
  // Only the six inner edges are computed; the two outer ones must be the ends of the range
  // themselves, with no arithmetic that could round them away.
  for (int i = 1; i < 7; ++i) {
    // The order of operations is part of what is tested: multiplying by i before dividing by 7 can
    // round to another last bit than adding up sevenths would.
    const double expected = A + (B - A) * i / 7;
    EXPECT_TRUE(sameBits(e[static_cast<std::size_t>(i)], expected)) << "edge " << i;
  }
  EXPECT_TRUE(sameBits(p.plan.rangeBegin, A));
  EXPECT_TRUE(sameBits(p.plan.rangeEnd, B));
}

TEST(WindowsPlan, WindowsOfAWidthEndWithANarrowerOneAndFoldATinyRest) {
  struct Case {
    std::vector<std::string> range;
    const char* width;
    std::vector<double> edges;
  };
  // From 500 to 510.5 by 3 the rest of 1.5 becomes a window of its own. At 509.0000000001 the rest
  // is about 1e-10 and the third window takes it in, ending at the range's end and not at 509. A
  // width greater than the range gives one window. By 0.1 the second inner edge is 500 + 2 * 0.1,
  // not 500.1 + 0.1.
  const Case cases[] = {
      {{"500", "510.5"}, "3", {500, 503, 506, 509, 510.5}},
      {{"500", "509"}, "3", {500, 503, 506, 509}},
      {{"500", "509.0000000001"}, "3", {500, 503, 506, 509.0000000001}},
      {{"500", "501"}, "7", {500, 501}},
      {{"500", "500.3"}, "0.1", {500, 500.1, 500 + 2 * 0.1, 500.3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range[0] + " " + c.range[1] + " by " + c.width);
    MadePlan p;
    makePlan(p, {"--range", c.range[0], c.range[1], "--width", c.width});
    ASSERT_EQ(p.made.exitStatus, 0) << p.made.err;
    const std::vector<double> e = edgesOf(p);
    ASSERT_EQ(e.size(), c.edges.size());
    for (std::size_t i = 0; i < e.size(); ++i) EXPECT_TRUE(sameBits(e[i], c.edges[i])) << "edge " << i << ": " << e[i];
  }
}

TEST(WindowsPlan, DirectoryNamesGrowPastFourDigitsWithThePlan) {
  // The width follows the number of windows in the plan, not the window's own number, with four
  // digits at least: window 7 of 10000 is w00007. Names of one plan are thus equally long and sort
  // in window order.
  EXPECT_EQ(toolkit::windowDirectoryName(12, 99), "w0012");
  EXPECT_EQ(toolkit::windowDirectoryName(9999, 9999), "w9999");
  EXPECT_EQ(toolkit::windowDirectoryName(7, 10000), "w00007");
  EXPECT_EQ(toolkit::windowDirectoryName(123456, 1000000), "w0123456");
}

TEST(WindowsPlan, EveryRefusalLeavesNothingBehind) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  // Status 2 is for arguments that are wrong in themselves, status 1 for those that fail against
  // the list or that varnel would refuse. In the case of 300.0000000000001 doubles lie about
  // 5.7e-14 apart, so the range is two steps long; the edges at one and two thirds both round to
  // its middle double, and window 2 has no width.
  const Case cases[] = {
      {{"--range", "300", "301", "--count", "0"}, 2, "varnel-tool: --count 0: at least one window"},
      {{"--range", "300", "301", "--count", "-3"}, 2, "varnel-tool: --count -3: at least one window"},
      {{"--range", "300", "301", "--count", "two"}, 2, "varnel-tool: --count: not an integer in range: 'two'"},
      {{"--range", "300", "301", "--width", "0"}, 2, "varnel-tool: --width 0: not a positive width"},
      {{"--range", "300", "301", "--width", "-1"}, 2, "varnel-tool: --width -1: not a positive width"},
      {{"--range", "300", "301", "--width", "1e-12"}, 2, "varnel-tool: --width 1e-12: more than 1000000 windows"},
      {{"--range", "300", "300", "--count", "2"}, 2, "varnel-tool: --range 300 300: an empty range"},
      {{"--range", "301", "300", "--count", "2"}, 2, "varnel-tool: --range 301 300: a reversed range"},
      {{"--range", "nan", "300", "--count", "2"}, 2, "varnel-tool: --range: not a number: 'nan'"},
      {{"--range", "300", "x1", "--count", "2"}, 2, "varnel-tool: --range: not a number: 'x1'"},
      {{"--range", "300", "inf", "--count", "2"}, 2, "varnel-tool: --range 300 inf: the ends must be finite"},
      {{"--range", "300", "301"}, 2, "varnel-tool: windows plan: --count N or --width W is required"},
      {{"--range", "300", "300.0000000000001", "--count", "3"}, 2, "window 2 would be empty"},
      {{"--range", "20000", "20010", "--count", "2"}, 1,
       ": its last line lies at 9999.978267292223 nm (vacuum), below 20000 to 20010 nm and its 1 nm margin: no "
       "part of the range lies in the list: nothing written"},
      {{"--range", "100", "200", "--count", "2"}, 1,
       ": its first line lies at 299.9995800590673 nm (vacuum), above 100 to 200 nm and its 1 nm margin"},
      {{"--range", "300", "301", "--count", "2", "--ratiolg", "-2e-6"}, 1,
       "window 1 (WLBEG 300, WLEND 300.5, RATIOLG -2e-06): varnel refuses it and stops with status 96"},
      {{"--range", "300", "301", "--count", "2", "--ratiolg", "1e-300"}, 1, "varnel refuses it and stops with status 97"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    // Each refusal is tried on a path that does not exist and on an empty directory: the first
    // must not be created, the second must be neither filled nor removed.
    for (const bool emptyDirectory : {false, true}) {
      MadePlan p;
      if (emptyDirectory) {
        ASSERT_EQ(::mkdir(p.path.c_str(), 0777), 0);
      }
      makePlan(p, c.args);
      EXPECT_EQ(p.made.exitStatus, c.status);
      // One line exactly: the first line feed is the last character. An empty message would pass
      // here as well, as npos equals size() - 1 at size 0; the search for the expected text that
      // follows rules that out.
      EXPECT_EQ(p.made.err.find('\n'), p.made.err.size() - 1) << p.made.err;
      EXPECT_NE(p.made.err.find(c.message), std::string::npos) << p.made.err;
      EXPECT_EQ(namesIn(p.path), emptyDirectory ? std::vector<std::string>{} : std::vector<std::string>{"(absent)"});
    }
  }
}

TEST(WindowsPlan, ADirectoryInUseIsRefusedUnchanged) {
  MadePlan p;
  makePlan(p, {"--range", "300", "301", "--count", "2"});
  ASSERT_EQ(p.made.exitStatus, 0);
  const std::string manifest = readFile(p.path + "/windows.plan");
  MadePlan again;
  const std::string other = p.path;
  // Another range and another count than the first plan's, so a manifest written over would differ
  // from the bytes kept above.
  const RunResult twice = runTool("varnel-tool", {"windows", "plan", other, "--list", sharedListPath(), "--range",
                                                  "400", "401", "--count", "3"});
  EXPECT_EQ(twice.exitStatus, 1);
  EXPECT_EQ(twice.err, "varnel-tool: " + other + ": holds a plan already (windows.plan): nothing written; "
                       "'varnel-tool windows check " + other + "' tells where it stands\n");
  EXPECT_EQ(readFile(p.path + "/windows.plan"), manifest);
  EXPECT_EQ(namesIn(p.path), (std::vector<std::string>{"w0001", "w0002", "windows.plan"}));

  // What a plan stopped while it was written leaves: directories, no manifest.
  ASSERT_EQ(::unlink((p.path + "/windows.plan").c_str()), 0);
  const RunResult left = runTool("varnel-tool", {"windows", "plan", other, "--list", sharedListPath(), "--range",
                                                 "300", "301", "--count", "2"});
  EXPECT_EQ(left.exitStatus, 1);
  EXPECT_NE(left.err.find(": is not empty: a plan is made in a new or an empty directory (a plan stopped while it "
                          "was written leaves window directories without windows.plan: remove them and plan "
                          "again): nothing written"),
            std::string::npos)
      << left.err;
  EXPECT_EQ(namesIn(p.path), (std::vector<std::string>{"w0001", "w0002"}));

  ScratchDir d;
  writeFile(d.file("file"), "x");
  const RunResult onFile = runTool("varnel-tool", {"windows", "plan", d.file("file"), "--list", sharedListPath(),
                                                   "--range", "300", "301", "--count", "2"});
  EXPECT_EQ(onFile.exitStatus, 1);
  EXPECT_EQ(onFile.err, "varnel-tool: " + d.file("file") + ": is no directory: nothing written\n");
  // The file given in place of a directory must keep its content, not be replaced by a directory.
  EXPECT_EQ(readFile(d.file("file")), "x");

  const RunResult noList = runTool("varnel-tool", {"windows", "plan", d.file("plan"), "--list", d.file("none"),
                                                   "--range", "300", "301", "--count", "2"});
  EXPECT_EQ(noList.exitStatus, 1);
  EXPECT_EQ(noList.err, "varnel-tool: " + d.file("none") + ": cannot open: No such file or directory\n");
  const RunResult wrongList = runTool("varnel-tool", {"windows", "plan", d.file("plan"), "--list", d.file("file"),
                                                      "--range", "300", "301", "--count", "2"});
  EXPECT_EQ(wrongList.exitStatus, 1);
  // Neither the missing list nor the one-byte file given as a list may leave the directory "plan"
  // behind.
  EXPECT_EQ(namesIn(d.path()), (std::vector<std::string>{"file"}));
}

TEST(WindowsPlan, TotalsNoOneCanReadStopThePlanAndTheCheck) {
  MadePlan p;
  const std::vector<std::string> args = {"windows", "plan", p.path, "--list", sharedListPath(), "--range",
                                         "300", "301", "--count", "2"};
  // Opening /dev/full succeeds and each write to it fails with ENOSPC, so the fault shows only
  // once output is really written.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  // -1 starts the command with the descriptor closed.
  for (const int out : {-1, full}) {
    SCOPED_TRACE(out < 0 ? "standard output closed" : "standard output on /dev/full");
    RunOptions o;
    o.args = args;
    o.streams = {{1, out}};
    const RunResult r = runProgram(toolPath("varnel-tool"), "", {}, o);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "varnel-tool: standard output: cannot write what the command printed\n");
    // The totals are printed before the first directory is made, so a failed print stops the plan
    // while there is nothing to remove. It also leaves the path free for the next pass and for the
    // real plan after the loop.
    EXPECT_EQ(namesIn(p.path), std::vector<std::string>{"(absent)"});
  }
  makePlan(p, {"--range", "300", "301", "--count", "2"});
  ASSERT_EQ(p.made.exitStatus, 0);
  RunOptions o;
  o.args = {"windows", "check", p.path};
  // The check prints its answer too; a status of 0 with the answer lost would pass for a plan in
  // order.
  o.streams = {{1, full}};
  const RunResult r = runProgram(toolPath("varnel-tool"), "", {}, o);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "varnel-tool: standard output: cannot write what the command printed\n");
  ::close(full);
}

// The totals appended to the list itself (>> LIST) would change the list
// every window reads: refused before a line is printed.
TEST(WindowsPlan, AStreamOntoTheListIsRefusedWithNothingWritten) {
  // A list of the test's own, as a command that did print onto it would spoil the shared one for
  // other tests.
  ScratchDir d;
  const std::string list = d.file("list.bin");
  std::vector<SourceLineRecord> tail;
  // Steps of 0.1 from 500.1 to 503.0, so that the range planned below, 500 to 503, has lines in
  // it.
  for (int i = 0; i < 30; ++i) tail.push_back({kwlAtOrAbove(500.1 + 0.1 * i), 5, 5});
  tail.push_back({18420681, 3, 3});
  padSoSearchEndsOn(tail, 0);
  writeSparseList(list, {11407565, 5, 5}, tail);
  for (const int stream : {1, 2}) {
    SCOPED_TRACE("descriptor " + std::to_string(stream));
    // Opened to append, as the shell's >> does, and afresh for each pass because the descriptor is
    // closed after the run.
    const int fd = ::open(list.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    RunOptions o;
    o.args = {"windows", "plan", d.file("plan"), "--list", list, "--range", "500", "503", "--count", "3"};
    o.streams = {{stream, fd}};
    const RunResult r = runProgram(toolPath("varnel-tool"), "", {}, o);
    ::close(fd);
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    // With descriptor 2 on the list no message can be captured; that case is judged by the status,
    // the empty output and the unchanged size of the list.
    if (stream == 1)
      EXPECT_EQ(r.err, "varnel-tool: standard output: is " + list +
                           ", a file of the plan: what the command prints would land in it; nothing done\n");
    else
      EXPECT_EQ(r.out, "");
    // Appended to, the list would grow.
    EXPECT_EQ(fileSize(list), kFullListBytes);
    EXPECT_EQ(namesIn(d.path()), std::vector<std::string>{"list.bin"});
  }
}

TEST(WindowsPlan, TooLittleFreeSpaceIsRefusedUnlessForced) {
  ScratchDir d;
  const std::string small = d.file("small");
  ASSERT_EQ(::mkdir(small.c_str(), 0777), 0);
  // Mounting needs privileges that an ordinary user lacks, so a refusal here skips the test.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  // Unmounts on each way out, a failed ASSERT included. Declared after the scratch directory, it
  // is destroyed before it, so the mount is gone when that directory is cleared; MNT_DETACH works
  // even if something still uses the mount.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  const std::vector<std::string> args = {"windows", "plan", small + "/plan", "--list", sharedListPath(),
                                         "--range", "300", "310", "--count", "3"};
  // The plan's own files would fit into 1 MiB; what is refused is the room the later runs would
  // need.
  const RunResult refused = runTool("varnel-tool", args);
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_NE(refused.err.find("varnel-tool: " + d.file("small") + ": its file system has "), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find(" the windows append: nothing written (--force writes the plan all the same)\n"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.out.find("the windows append"), std::string::npos) << "the totals come first";
  // Not even the directory "plan" was made.
  EXPECT_EQ(namesIn(small), std::vector<std::string>{});
  std::vector<std::string> forced = args;
  forced.push_back("--force");
  const RunResult written = runTool("varnel-tool", forced);
  EXPECT_EQ(written.exitStatus, 0) << written.err;
  // Forced, the lack of room becomes a note and the status stays 0.
  EXPECT_NE(written.err.find("varnel-tool: note: "), std::string::npos);
  EXPECT_EQ(namesIn(small + "/plan"), (std::vector<std::string>{"w0001", "w0002", "w0003", "windows.plan"}));

  // A file system that runs out of room part way: what was made is removed.
  const std::string tiny = d.file("tiny");
  ASSERT_EQ(::mkdir(tiny.c_str(), 0777), 0);
  // An ASSERT and no skip, since the first mount has shown that mounting is allowed. Each window
  // needs six inodes, its directory and five entries, so 20 windows need 120 where 40 exist, and
  // creation fails part way.
  ASSERT_EQ(::mount("tmpfs", tiny.c_str(), "tmpfs", 0, "size=1m,nr_inodes=40"), 0) << std::strerror(errno);
  Unmount second{tiny};
  // --force passes the check of free bytes, which would otherwise refuse before anything is
  // created.
  const RunResult full = runTool("varnel-tool", {"windows", "plan", tiny + "/plan", "--list", sharedListPath(),
                                                 "--range", "300", "310", "--count", "20", "--force"});
  EXPECT_EQ(full.exitStatus, 1);
  const std::string tail = ": cannot create: No space left on device\n";
  ASSERT_GE(full.err.size(), tail.size());
  // Only the end of the message is fixed; which file met the limit is left open.
  EXPECT_EQ(full.err.substr(full.err.size() - tail.size()), tail) << full.err;
  // The directories already made and "plan" itself must be gone again, so the same command can be
  // repeated once there is room.
  EXPECT_EQ(namesIn(tiny), std::vector<std::string>{});
}

}  // namespace
}  // namespace varnel::testing
