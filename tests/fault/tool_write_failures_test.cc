// The companion tool's writes when a write or a flush to disk fails: each
// command that writes fails with the file's name and the system's text, and
// leaves the old file or the new one, never a mix and never a temporary file.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/source_generator.h"
#include "support/run_fixtures.h"

namespace varnel::testing {
namespace {

// Without the shim no fault would be injected and the commands would simply succeed, so each test
// here asks this first and skips itself.
bool shimBuilt() { return std::string(VARNEL_FAULT_SHIM).size() > 0; }

// Puts a backslash before each character that is special in a pattern, so that paths and messages
// match literally: ".control" becomes "\.control". The placeholders "@" and "#" pass through
// unchanged, which the tests rely on when they fill them in afterwards.
std::string escaped(const std::string& text) { return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

TEST(ToolWriteFailures, AFailedFlushFailsTheCommandAndLeavesTheOldFileOrTheNew) {
  if (!shimBuilt()) GTEST_SKIP() << "no preload shim in a sanitizer build";
  // An existing list of three 8-byte records, each a 4-byte word followed by zeros. It differs
  // from the generated list, so the test can tell whether the old file or the new one is left.
  std::string list(24, '\0');
  for (int k = 0; k < 3; ++k) list.replace(8 * static_cast<std::size_t>(k), 4, word(12000000 + k));
  ScratchDir reference;
  toolkit::SourceListOptions o;
  // Must match the "--records 10" of the generate cases. Everything else is left at its default on
  // both sides, so the command and the library have to agree on those defaults.
  o.records = 10;
  toolkit::writeSourceList(reference.file("list"), o);
  const std::string generated = readFile(reference.file("list"));

  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    Files before;
    // The second name decides the route: with it the command edits in place, so both names show
    // the new bytes; without it the command writes a copy and renames that over the name.
    const char* secondName;  // a hard link to "control" made first, or null
    std::vector<std::string> args;  // "@" stands for the scratch directory
    // Counted from 1. Where a new file is put under the name, 1 is the flush of its data and 2
    // that of its directory; the edits in place and the trim fail at their first flush.
    int syncAt;                     // the failing fsync
    std::string err;                // a pattern; "@" as above, "#" the temporary file's suffix
    // The whole content of the directory after the command, not just the files it touched.
    Files after;
  };
  // For changes made directly in the file. The bytes are already there when the flush fails, so
  // these cases expect the new content although the command reports an error.
  const std::string flushed = "cannot flush to disk: Input/output error; the change may not survive a crash";
  const std::string directory =
      "in place, but its directory @ cannot be flushed to disk: Input/output error; a crash may bring back what was "
      "there before";
  // The copy has not taken the name yet, so the old file is still complete and the message can
  // promise that nothing changed.
  const std::string copyFlushed =
      "cannot flush the new file @/.control.# to disk: Input/output error; nothing changed";
  const std::string copyDirectory =
      "replaced, but its directory @ cannot be flushed to disk: Input/output error; a crash may bring back the old "
      "file";
  const std::vector<std::string> set = {"control", "set", "@/control", "NLINES=8"};
  // In the trim case the control file counts 3 of the 5 lines, and the 80 bytes to cut are the
  // other two at 40 bytes each.
  const Case cases[] = {
      {"control set, an edit's copy", {{"control", controlFileWith(5)}}, nullptr, set, 1, "@/control: " + copyFlushed,
       {{"control", controlFileWith(5)}}},
      {"control set, an edit's directory", {{"control", controlFileWith(5)}}, nullptr, set, 2,
       "@/control: " + copyDirectory, {{"control", controlFileWith(8)}}},
      {"control set, an empty file's copy", {{"control", ""}}, nullptr, set, 1, "@/control: " + copyFlushed,
       {{"control", ""}}},
      {"control set, an edit in place", {{"control", controlFileWith(5)}}, "alias", set, 1, "@/control: " + flushed,
       {{"alias", controlFileWith(8)}, {"control", controlFileWith(8)}}},
      {"control set, an empty file filled in place", {{"control", ""}}, "alias", set, 1, "@/control: " + flushed,
       {{"alias", controlFileWith(8)}, {"control", controlFileWith(8)}}},
      {"control set, a new file's data", {}, nullptr, set, 1,
       "@/control: cannot flush @/.control.# to disk: Input/output error", {}},
      {"control set, a new file's directory", {}, nullptr, set, 2, "@/control: " + directory,
       {{"control", controlFileWith(8)}}},
      {"source generate, the list's data", {{"list", list}}, nullptr,
       {"source", "generate", "@/list", "--records", "10"}, 1,
       "@/list: cannot flush @/.list.# to disk: Input/output error", {{"list", list}}},
      {"source generate, the list's directory", {{"list", list}}, nullptr,
       {"source", "generate", "@/list", "--records", "10"}, 2, "@/list: " + directory, {{"list", generated}}},
      {"lines trim, the cut",
       {{"control", controlFileWith(3)}, {"lines", packedLines(5)}},
       nullptr,
       {"lines", "trim", "@/lines", "--control", "@/control", "--cut-bytes", "80"},
       1,
       "@/lines: " + flushed,
       {{"control", controlFileWith(3)}, {"lines", packedLines(3)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const auto placed = [&](std::string text) {
      // Texts may hold several "@", as in "@/control: cannot flush @/.control.#", so this repeats
      // until none is left. The scratch path must therefore contain no "@" itself.
      for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir.path());
      return text;
    };
    for (const auto& [name, bytes] : c.before) writeFile(dir.file(name), bytes);
    if (c.secondName != nullptr) {
      ASSERT_EQ(::link(dir.file("control").c_str(), dir.file(c.secondName).c_str()), 0);
    }
    RunOptions options;
    for (const std::string& a : c.args) options.args.push_back(placed(a));
    const RunResult r = runProgram(toolPath("varnel-tool"), dir.path(),
                                   {{"LD_PRELOAD", VARNEL_FAULT_SHIM},
                                    {"VARNEL_FAULT_SYNC_AT", std::to_string(c.syncAt)},
                                    {"VARNEL_FAULT_ERRNO", "EIO"}},
                                   options);
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    // The order matters: the path is put in first so that it is escaped too, and the suffix class
    // goes in last, since escaping would turn its brackets and braces into plain characters.
    std::string pattern = escaped(placed("varnel-tool: " + c.err + "\n"));
    pattern = std::regex_replace(pattern, std::regex("#"), "[A-Za-z0-9]{6}");
    // The match covers all of standard error, so an additional line of output fails the test as
    // well.
    EXPECT_TRUE(std::regex_match(r.err, std::regex(pattern))) << r.err;
    std::vector<std::string> names;
    for (const auto& [name, bytes] : c.after) {
      names.push_back(name);
      EXPECT_EQ(readFile(dir.file(name)), bytes) << name;
    }
    // The names come out of a map and are thus sorted. A temporary file left behind would appear
    // as an extra entry.
    EXPECT_EQ(dir.entries(), names);
  }
}

// windows plan: a flush that fails before the manifest has its name leaves
// no plan; one that fails after it leaves the whole plan, every window the
// manifest names there, since a runner may already be in them.
TEST(ToolWriteFailures, APlanWhoseFlushFailsIsNoneOrWhole) {
  if (!shimBuilt()) GTEST_SKIP() << "no preload shim in a sanitizer build";
  struct Case {
    int syncAt;  // the manifest's data, its directory, the directory above
    std::string err;  // a pattern; "@" the scratch directory, "#" the temporary file's suffix
    bool planLeft;
  };
  const Case cases[] = {
      {1, "@/plan/windows.plan: cannot flush @/plan/.windows.plan.# to disk: Input/output error", false},
      {2, "@/plan/windows.plan: in place, but its directory @/plan cannot be flushed to disk: Input/output error; a "
          "crash may bring back what was there before",
       true},
      {3, "@/plan: the plan is written, but @: cannot flush to disk: Input/output error; a crash may lose it", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("fsync " + std::to_string(c.syncAt));
    ScratchDir dir;
    RunOptions options;
    // Three windows are asked for, which gives the names w0001 to w0003 checked below.
    options.args = {"windows", "plan", dir.file("plan"), "--list", sharedListPath(), "--range", "500", "503",
                    "--count", "3"};
    const RunResult r = runProgram(toolPath("varnel-tool"), dir.path(),
                                   {{"LD_PRELOAD", VARNEL_FAULT_SHIM},
                                    {"VARNEL_FAULT_SYNC_AT", std::to_string(c.syncAt)},
                                    {"VARNEL_FAULT_ERRNO", "EIO"}},
                                   options);
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    std::string pattern = escaped("varnel-tool: " + c.err + "\n");
    // Here the pattern is escaped before the path goes in, so the path has to be escaped
    // separately.
    for (std::size_t at; (at = pattern.find('@')) != std::string::npos;) pattern.replace(at, 1, escaped(dir.path()));
    pattern = std::regex_replace(pattern, std::regex("#"), "[A-Za-z0-9]{6}");
    EXPECT_TRUE(std::regex_match(r.err, std::regex(pattern))) << r.err;
    if (!c.planLeft) {
      // Not even the plan's own directory may stay behind when the manifest never got its name.
      EXPECT_EQ(dir.entries(), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"plan"});
    for (const char* window : {"w0001", "w0002", "w0003"})
      EXPECT_EQ(fileSize(dir.file("plan/") + window + "/window.lock"), 0) << window;
    // This run has no faults set, so it reads the plan undisturbed. None of the windows has been
    // run, and the expected answer is 3, not 0.
    const RunResult check = runTool("varnel-tool", {"windows", "check", dir.file("plan")});
    EXPECT_EQ(check.exitStatus, 3) << check.out << check.err;
  }
}

// A fill in place (the file has a second name) of an empty control file
// torn by a full disk: the part written is cut away again.
TEST(ToolWriteFailures, ATornFillLeavesTheEmptyFileEmpty) {
  if (!shimBuilt()) GTEST_SKIP() << "no preload shim in a sanitizer build";
  // The probe and the failing run share this setup so that they make the same calls in the same
  // order; a call number read from the probe's log is then valid in the second run.
  auto setIn = [](const ScratchDir& dir, const EnvVars& faults) {
    writeFile(dir.file("control"), "");
    EXPECT_EQ(::link(dir.file("control").c_str(), dir.file("alias").c_str()), 0);
    RunOptions options;
    options.args = {"control", "set", dir.file("control"), "NLINES=8"};
    EnvVars env = {{"LD_PRELOAD", VARNEL_FAULT_SHIM}};
    env.insert(env.end(), faults.begin(), faults.end());
    return runProgram(toolPath("varnel-tool"), dir.path(), env, options);
  };
  ScratchDir probe;
  ASSERT_EQ(setIn(probe, {{"VARNEL_FAULT_COUNT", probe.file("calls.log")}}).exitStatus, 0);
  ASSERT_EQ(readFile(probe.file("control")), controlFileWith(8));
  std::istringstream calls(readFile(probe.file("calls.log")));
  std::string n, name, fd, detail, write;
  // Each log line has four fields. The 2856 bytes are a whole framed record, 2848 bytes between
  // two 4-byte length words, and the last such write is the one to tear.
  while (calls >> n >> name >> fd >> detail)
    if (name == "pwrite" && detail == "2856") write = n;
  ASSERT_FALSE(write.empty());

  ScratchDir dir;
  // The chosen write is cut short and the call after it fails. Half of 2856 bytes is 1428, the
  // offset that the error message names.
  const RunResult r = setIn(dir, {{"VARNEL_FAULT_SHORT_AT", write},
                                  {"VARNEL_FAULT_AT", std::to_string(std::stol(write) + 1)},
                                  {"VARNEL_FAULT_ERRNO", "ENOSPC"}});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "varnel-tool: " + dir.file("control") + ": offset 1428: write failed: No space left on device\n");
  // Without the cut the file would still hold the first 1428 bytes, a torn record.
  EXPECT_EQ(readFile(dir.file("control")), "");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"alias", "control"}));
}

std::uint64_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// Where the edited copy cannot be made, flushed or put in the file's place,
// the file is edited in place instead (it keeps its inode), and no
// temporary file stays behind.
TEST(ToolWriteFailures, ACopyTheDirectoryRefusesGivesWayToTheEditInPlace) {
  if (!shimBuilt()) GTEST_SKIP() << "no preload shim in a sanitizer build";
  auto setIn = [](const ScratchDir& dir, const EnvVars& faults, std::uint64_t* inode = nullptr) {
    writeFile(dir.file("control"), controlFileWith(5));
    // Taken after the file is written and before the tool runs, so it identifies the file as it
    // was before the edit.
    if (inode != nullptr) *inode = inodeOf(dir.file("control"));
    RunOptions options;
    options.args = {"control", "set", dir.file("control"), "NLINES=8"};
    EnvVars env = {{"LD_PRELOAD", VARNEL_FAULT_SHIM}};
    env.insert(env.end(), faults.begin(), faults.end());
    return runProgram(toolPath("varnel-tool"), dir.path(), env, options);
  };
  ScratchDir probe;
  ASSERT_EQ(setIn(probe, {{"VARNEL_FAULT_COUNT", probe.file("calls.log")}}).exitStatus, 0);
  // The calls on the temporary file: its open, its writes, its rename.
  std::istringstream calls(readFile(probe.file("calls.log")));
  std::string line, open, write, rename;
  while (std::getline(calls, line)) {
    std::istringstream fields(line);
    std::string n, name, fd, detail;
    fields >> n >> name >> fd >> detail;
    if (name.rfind("open", 0) == 0 && detail.find("/.control.") != std::string::npos) open = n;
    // Only the first full-size write after the temporary file's open belongs to the copy, so an
    // earlier or later write of that size is not taken.
    if (name == "pwrite" && detail == "2856" && !open.empty() && write.empty()) write = n;
    if (name.rfind("rename", 0) == 0) rename = n;
  }
  // An empty number would set a fault on no particular call, and the cases below would no longer
  // test what they name.
  ASSERT_FALSE(open.empty() || write.empty() || rename.empty()) << readFile(probe.file("calls.log"));

  struct Case {
    const char* what;
    EnvVars faults;
  };
  // The flush case uses the separate count of flushes, so it needs no number from the probe. The
  // error decides the outcome: ENOSPC at the copy's flush leads to an edit in place, while EIO at
  // the same flush fails the command in the first test.
  const Case cases[] = {
      {"no write permission in the directory", {{"VARNEL_FAULT_AT", open}, {"VARNEL_FAULT_ERRNO", "EACCES"}}},
      {"a read-only file system", {{"VARNEL_FAULT_AT", open}, {"VARNEL_FAULT_ERRNO", "EROFS"}}},
      {"a quota reached by the new file", {{"VARNEL_FAULT_AT", open}, {"VARNEL_FAULT_ERRNO", "EDQUOT"}}},
      {"a full disk at the copy's write", {{"VARNEL_FAULT_AT", write}, {"VARNEL_FAULT_ERRNO", "ENOSPC"}}},
      {"a full disk at the copy's flush", {{"VARNEL_FAULT_SYNC_AT", "1"}, {"VARNEL_FAULT_ERRNO", "ENOSPC"}}},
      {"a name that takes no rename", {{"VARNEL_FAULT_AT", rename}, {"VARNEL_FAULT_ERRNO", std::to_string(EBUSY)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    std::uint64_t inode = 0;
    const RunResult r = setIn(dir, c.faults, &inode);
    // Giving way is silent: the command succeeds and prints no warning.
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(dir.file("control")), controlFileWith(8));
    // A copy renamed over the name would bring its own inode, since the old file still exists
    // while the copy is made. An unchanged number therefore shows that the file itself was edited.
    EXPECT_EQ(inodeOf(dir.file("control")), inode) << "not edited in place";
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"control"});
  }
}

}  // namespace
}  // namespace varnel::testing
