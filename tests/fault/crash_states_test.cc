// What a crash (power cut, kernel panic) at any moment could leave on the
// disk, for whole runs and for the writing commands of the tool. Each case
// runs the real program once with tests/fault/crash_recorder.c preloaded,
// rebuilds every state the recorded calls allow (support/crash_states.h)
// and checks each one:
// - the run: the control file holds its old record or the new one; its
//   NLINES never counts more than the whole records of the line file; the
//   line file is its old bytes and a prefix of the window's records; and
//   recovery (lines check, lines trim when there are lines beyond the
//   count, then a rerun when the control file still holds the old record)
//   ends with the bytes of a run that was never stopped;
// - the tool: the file it changes is its old self or its new self, never a
//   mix (a temporary file may remain beside it).
// The number of states checked goes to the output and to the test's
// properties.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <tuple>

#include "support/crash_states.h"
#include "support/run_fixtures.h"

namespace varnel::testing {
namespace {

const std::string kRecorder = VARNEL_CRASH_RECORDER;

// Recovery runs three programs per class of states: beyond this many
// classes, a spread of them.
constexpr std::size_t kMostRecoveries = 80;

// The whole length-framed records at the start of `bytes`, read by their
// leading length words alone.
std::int64_t wholeRecords(const std::string& bytes) {
  std::int64_t count = 0;
  std::size_t at = 0;
  while (bytes.size() - at >= 4) {
    std::int32_t n;
    std::memcpy(&n, bytes.data() + at, 4);
    if (n < 0 || bytes.size() - at - 4 < static_cast<std::size_t>(n) + 4) break;
    at += 4 + static_cast<std::size_t>(n) + 4;
    ++count;
  }
  return count;
}

// NLINES, the first item of the control record's body.
std::optional<std::int32_t> nlinesOf(const std::string& control) {
  if (control.size() < 8) return std::nullopt;
  std::int32_t n;
  std::memcpy(&n, control.data() + 4, 4);
  return n;
}

std::string canonical(const std::string& path) { return std::filesystem::canonical(path).string(); }

// What the checks found: how many states failed each, and a few of them.
struct Findings {
  std::map<std::string, long> failed;
  std::vector<std::string> examples;
  void add(const std::string& check, const std::string& example) {
    const std::string e = check + ": " + example;
    if (failed[check]++ < 3 && examples.size() < 10 && std::find(examples.begin(), examples.end(), e) == examples.end())
      examples.push_back(e);
  }
  std::string text() const {
    std::string s;
    for (const auto& [check, n] : failed) s += "  " + std::to_string(n) + " states: " + check + "\n";
    for (const std::string& e : examples) s += "  e.g. " + e + "\n";
    return s;
  }
};

void report(const std::string& what, std::size_t states, const std::string& more) {
  std::printf("crash states: %s: %zu states checked%s\n", what.c_str(), states, more.c_str());
  std::fflush(stdout);
  ::testing::Test::RecordProperty("crash_states", static_cast<int>(states));
}

// The program run once under the recorder, with what it wrote.
struct Recorded {
  RunResult result;
  CrashModel model;
};

Recorded recordRun(const std::string& program, const std::string& workDir, EnvVars env,
                   const std::vector<std::string>& args = {}) {
  const ScratchDir logDir;
  const std::string log = logDir.file("crash.log");
  writeFile(log, "");
  env.push_back({"LD_PRELOAD", kRecorder});
  env.push_back({"VARNEL_CRASH_LOG", log});
  RunOptions o;
  o.args = args;
  Recorded r;
  r.result = runProgram(program, workDir, env, o);
  r.model = crashModel(readCrashLog(log));
  return r;
}

// ---- the model itself, on a log written by hand ----------------------------------

// Two files and a rename: f1 gets 600 bytes (across a sector boundary),
// then a sync, then one more byte; f2, named "a", gets one byte and is
// renamed to "b" without a sync of the directory. Every state the model
// gives, as (f1, f2, the name f2 has), against the list worked out by hand.
TEST(CrashModelTest, StatesOfAHandWrittenLog) {
  const FileId f1{1, 10}, f2{1, 20}, dir{1, 2};
  auto write = [](FileId f, std::int64_t at, std::string data) {
    CrashOp op;
    op.kind = CrashOpKind::Write;
    op.file = f;
    op.offset = at;
    op.length = static_cast<std::int64_t>(data.size());
    op.data = std::move(data);
    return op;
  };
  CrashOp sync;
  sync.kind = CrashOpKind::Sync;
  sync.file = f1;
  CrashOp rename;
  rename.kind = CrashOpKind::Rename;
  rename.file = dir;
  rename.moved = f2;
  rename.name = "/d/a";
  rename.name2 = "/d/b";
  std::vector<CrashOp> log = {write(f1, 0, std::string(600, 'x')), write(f2, 0, "y"), sync,
                              write(f1, 600, "z"), rename};
  for (std::size_t i = 0; i < log.size(); ++i) log[i].sequence = i;
  const CrashModel m = crashModel(log);

  using Seen = std::tuple<std::string, std::string, std::string>;
  std::set<Seen> seen;
  for (const auto& state : m.states) {
    const auto names = namesIn(m, state, {{"/d/a", f2}});
    seen.insert({pieceBytes(m, f1, pieceIn(m, state, f1), ""), pieceBytes(m, f2, pieceIn(m, state, f2), ""),
                 names.begin()->first});
  }
  const std::string x512(512, 'x'), x600(600, 'x');
  const std::set<Seen> expected = {
      // Before the sync: f1 empty, torn at 512 or whole; f2 either; no rename.
      {"", "", "/d/a"}, {x512, "", "/d/a"}, {x600, "", "/d/a"},
      {"", "y", "/d/a"}, {x512, "y", "/d/a"}, {x600, "y", "/d/a"},
      // After it: f1 holds its 600 bytes, the byte after them or not; f2
      // and the rename each either way.
      {x600 + "z", "", "/d/a"}, {x600 + "z", "y", "/d/a"},
      {x600, "", "/d/b"}, {x600, "y", "/d/b"}, {x600 + "z", "", "/d/b"}, {x600 + "z", "y", "/d/b"}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(m.states.size(), expected.size());
}

// ---- whole runs -----------------------------------------------------------------

// A packed line as the tool takes one: CODE534 534 at byte 8 of the body,
// ZEROREAL 0.0 at byte 28, `fill` in the other bytes.
std::string packedLine(char fill) {
  std::string body(28, fill);
  body.replace(8, 4, word(534));
  return framedRecord(body + word(0));
}

// `n` lines from an earlier run.
std::string earlierLines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += packedLine(static_cast<char>('a' + i));
  return s;
}

struct RunCase {
  const char* name;
  bool sharedList;  // else 60 lines at the end of a sparse list
  EnvVars env;
};
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

// The four files of a case in a fresh directory.
struct CaseFiles : RunFiles {
  explicit CaseFiles(const RunCase& c) {
    if (c.sharedList) {
      useSharedList();
    } else {
      std::vector<SourceLineRecord> tail;
      for (std::int32_t i = 0; i < 60; ++i)
        tail.push_back({12429000 + 30 * i, static_cast<std::int16_t>(i % 2 ? 7 : -7),
                        static_cast<std::int16_t>(100 + i)});
      tail.push_back({18420681, 3, 3});
      padSoSearchEndsOn(tail, 0);
      writeSparseList(list, kSmallRunFirst, tail);
    }
    writeFile(lines, earlierLines(3));
    // The last 1.5 nm of the shared list (2,775 lines), or the sparse list's 60.
    ControlRecord record = c.sharedList ? controlFor(9999.5, 10000.0, 1) : controlFor(499.0, 499.5, 1);
    record.NLINES = 3;
    // A first run: the rewrite changes LINOUT too, 2844 bytes after NLINES,
    // in another sector, so a record written over in place could be torn
    // between the two.
    record.LINOUT = 7;
    writeControl(record);
  }
};

// What a piece of the line file is worth to the checks.
struct LinesPiece {
  std::int64_t bytes = 0;
  std::int64_t whole = 0;  // whole records
  bool prefix = false;     // the old bytes and a prefix of the window's records
};

enum class ControlKind { Old, New, Mixed };

struct ControlPiece {
  ControlKind kind = ControlKind::Mixed;
  std::optional<std::int32_t> nlines;
};

const char* kindName(ControlKind k) { return k == ControlKind::Old ? "old" : k == ControlKind::New ? "new" : "mixed"; }

// Recovery from one state: the tool's check, its cut when the check finds
// lines beyond the count, and a rerun unless the run had ended (the control
// file holds the new record); then the files of an undisturbed run.
// Returns what went wrong, empty when nothing did.
std::string recover(const RunCase& c, const std::string& lines, const std::string& control, bool rerun,
                    const std::string& wantLines, const std::string& wantControl) {
  CaseFiles f(c);
  writeFile(f.lines, lines);
  writeFile(f.control, control);
  const RunResult check = runTool("varnel-tool", {"lines", "check", f.lines, "--control", f.control, "--list", f.list});
  if (check.exitStatus != 0 && check.exitStatus != 3)
    return "lines check exits " + std::to_string(check.exitStatus) + ": " + check.out + check.err;
  if (check.exitStatus == 3) {
    const RunResult trim = runTool("varnel-tool", {"lines", "trim", f.lines, "--control", f.control, "--list", f.list});
    if (trim.exitStatus != 0) return "lines trim exits " + std::to_string(trim.exitStatus) + ": " + trim.err;
  }
  if (rerun) {
    const RunResult again = runVarnel(f.dir, c.env);
    if (again.exitStatus != 0) return "the rerun exits " + std::to_string(again.exitStatus) + ": " + again.err;
  }
  if (readFile(f.lines) != wantLines) return "the line file differs from an undisturbed run's";
  if (readFile(f.control) != wantControl) return "the control file differs from an undisturbed run's";
  return "";
}

class RunCrashStates : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunCrashStates, EveryStateKeepsTheCountAndRecovers) {
  if (kRecorder.empty()) GTEST_SKIP() << "no preload library in a sanitizer build";
  const RunCase& c = GetParam();

  CaseFiles undisturbed(c);
  const RunResult clean = runVarnel(undisturbed.dir, c.env);
  ASSERT_EQ(clean.exitStatus, 0) << clean.err;
  const std::string wantLines = readFile(undisturbed.lines);
  const std::string wantControl = readFile(undisturbed.control);

  CaseFiles f(c);
  const std::string beforeLines = readFile(f.lines);
  const std::string beforeControl = readFile(f.control);
  ASSERT_EQ(wantLines.substr(0, beforeLines.size()), beforeLines);
  ASSERT_NE(wantControl, beforeControl);
  // The control file is replaced by a new file renamed over it: its name
  // reaches the old file or the new one, as the directory's state has it.
  const FileId originalControl = fileIdOf(f.control);
  const Recorded rec = recordRun(varnelPath(), f.dir.path(), c.env);
  ASSERT_EQ(rec.result.exitStatus, 0) << rec.result.err;
  const CrashModel& m = rec.model;
  const FileId linesId = fileIdOf(f.lines), controlId = fileIdOf(f.control);
  const std::string controlName = canonical(f.control);
  auto controlIn = [&](const std::vector<std::uint32_t>& state) {
    const std::map<std::string, FileId> now = namesIn(m, state, {{controlName, originalControl}});
    const auto it = now.find(controlName);
    if (it == now.end()) return std::string();
    return pieceBytes(m, it->second, pieceIn(m, state, it->second), it->second == originalControl ? beforeControl : "");
  };

  // The log holds every change: replayed whole, it gives the files the run
  // left, which are those of the run without the recorder.
  const int linesObject = objectOf(m, linesId);
  ASSERT_GE(linesObject, 0);
  ASSERT_GE(objectOf(m, controlId), 0);
  const std::size_t lastLines = m.objects[static_cast<std::size_t>(linesObject)].pieces.size() - 1;
  std::vector<std::uint32_t> whole;
  for (const CrashObject& o : m.objects) whole.push_back(static_cast<std::uint32_t>(o.pieces.size() - 1));
  EXPECT_EQ(pieceBytes(m, linesId, lastLines, beforeLines), readFile(f.lines));
  EXPECT_EQ(controlIn(whole), readFile(f.control));
  EXPECT_EQ(readFile(f.lines), wantLines);
  EXPECT_EQ(readFile(f.control), wantControl);
  for (const CrashObject& o : m.objects)
    EXPECT_TRUE(o.directory || o.id == linesId || o.id == controlId || o.id == originalControl)
        << "the run changes a file besides units 12 and 93";
  std::set<int> writers;
  for (const CrashOp& op : m.log)
    if (op.kind == CrashOpKind::Write && op.file == linesId) writers.insert(op.thread);
  std::size_t expectedWriters = 1;
  for (const auto& [name, value] : c.env)
    if (name == "VARNEL_BUFFER") expectedWriters = 2;
  ASSERT_EQ(writers.size(), expectedWriters) << "threads writing the line file";

  const std::vector<LinesPiece> linesPieces = judgePieces<LinesPiece>(
      m, linesId, beforeLines, [&](const std::string& b) {
        return LinesPiece{static_cast<std::int64_t>(b.size()), wholeRecords(b),
                          b.size() >= beforeLines.size() && b.size() <= wantLines.size() &&
                              std::memcmp(b.data(), wantLines.data(), b.size()) == 0};
      });
  auto judgeControl = [&](const std::string& b) {
    const ControlKind k = b == beforeControl ? ControlKind::Old : b == wantControl ? ControlKind::New : ControlKind::Mixed;
    return ControlPiece{k, nlinesOf(b)};
  };

  Findings found;
  // One state per (control record, line-file length) for recovery.
  std::map<std::pair<ControlKind, std::int64_t>, std::pair<std::size_t, std::size_t>> classes;
  for (std::size_t i = 0; i < m.states.size(); ++i) {
    const std::vector<std::uint32_t>& state = m.states[i];
    const std::size_t lp = pieceIn(m, state, linesId);
    const LinesPiece& l = linesPieces[lp];
    const ControlPiece k = judgeControl(controlIn(state));
    const std::string where = "line file " + std::to_string(l.bytes) + " bytes, control " + kindName(k.kind);
    if (k.kind == ControlKind::Mixed) found.add("control record neither old nor new", where);
    if (k.nlines && *k.nlines > l.whole)
      found.add("NLINES beyond the whole records", where + ", NLINES " + std::to_string(*k.nlines) + " > " +
                                                       std::to_string(l.whole) + " records");
    if (!l.prefix) found.add("line file not its old bytes and a prefix of the window's", where);
    if (k.kind != ControlKind::Mixed) classes.try_emplace({k.kind, l.bytes}, lp, i);
  }

  std::vector<std::pair<std::size_t, std::size_t>> toRecover;
  for (const auto& [key, pieces] : classes) toRecover.push_back(pieces);
  const std::size_t allClasses = toRecover.size();
  if (allClasses > kMostRecoveries) {
    std::vector<std::pair<std::size_t, std::size_t>> spread;
    for (std::size_t i = 0; i < kMostRecoveries; ++i)
      spread.push_back(toRecover[i * (allClasses - 1) / (kMostRecoveries - 1)]);
    toRecover = spread;
  }
  for (const auto& [lp, stateIndex] : toRecover) {
    const std::string lines = pieceBytes(m, linesId, lp, beforeLines);
    const std::string control = controlIn(m.states[stateIndex]);
    const ControlKind kind = judgeControl(control).kind;
    const std::string wrong = recover(c, lines, control, kind == ControlKind::Old, wantLines, wantControl);
    if (!wrong.empty())
      found.add("recovery", "line file " + std::to_string(lines.size()) + " bytes, control " + kindName(kind) +
                                ": " + wrong);
  }

  report(std::string("run, ") + c.name, m.states.size(),
         ", recovery from " + std::to_string(toRecover.size()) + " of " + std::to_string(allClasses) +
             " (control record, line-file length) classes" + (toRecover.size() < allClasses ? ", spread" : ""));
  EXPECT_TRUE(found.failed.empty()) << found.text();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RunCrashStates,
    // Blocks of 1000 and 16,360 bytes: writes that a crash can tear at a
    // sector, from both threads.
    ::testing::Values(RunCase{"default", false, {}}, RunCase{"buffered", false, {{"VARNEL_BUFFER", "1K"}}},
                      RunCase{"shared_list", true, {}},
                      RunCase{"shared_list_buffered", true, {{"VARNEL_BUFFER", "16K"}}}),
    [](const ::testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

// ---- the tool's writing commands -----------------------------------------------------

struct ToolCase {
  const char* name;
  // Makes the file the command changes, in `dir`, and returns its path.
  std::function<std::string(const ScratchDir& dir)> make;
  std::function<std::vector<std::string>(const std::string& file)> args;
  // The file as the command must leave it, from its old bytes (empty: as
  // the same command leaves it without the recorder).
  std::function<std::string(const std::string& old)> expected;
};
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class ToolCrashStates : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolCrashStates, TheFileIsOldOrNewInEveryState) {
  if (kRecorder.empty()) GTEST_SKIP() << "no preload library in a sanitizer build";
  const ToolCase& c = GetParam();

  ScratchDir dir;
  const std::string file = canonical(c.make(dir));
  const std::string before = readFile(file);
  std::string want;
  if (c.expected) {
    want = c.expected(before);
  } else {
    ScratchDir plainDir;
    const std::string plain = canonical(c.make(plainDir));
    RunOptions o;
    o.args = c.args(plain);
    const RunResult r = runProgram(toolPath("varnel-tool"), plainDir.path(), {}, o);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    want = readFile(plain);
  }
  ASSERT_NE(want, before);

  const FileId original = fileIdOf(file);
  const Recorded rec = recordRun(toolPath("varnel-tool"), dir.path(), {}, c.args(file));
  ASSERT_EQ(rec.result.exitStatus, 0) << rec.result.out << rec.result.err;
  ASSERT_EQ(readFile(file), want);
  const CrashModel& m = rec.model;
  const std::map<std::string, FileId> names = {{file, original}};
  // Every file but the old one was created empty by the command.
  auto bytesIn = [&](const std::vector<std::uint32_t>& state, std::string& out) {
    const std::map<std::string, FileId> now = namesIn(m, state, names);
    const auto it = now.find(file);
    if (it == now.end()) return false;
    out = pieceBytes(m, it->second, pieceIn(m, state, it->second), it->second == original ? before : "");
    return true;
  };

  // The log holds the change: replayed whole, it gives the file the
  // command left.
  std::vector<std::uint32_t> whole;
  for (const CrashObject& o : m.objects) whole.push_back(static_cast<std::uint32_t>(o.pieces.size() - 1));
  std::string replayed;
  ASSERT_TRUE(bytesIn(whole, replayed));
  EXPECT_EQ(replayed, want);

  Findings found;
  for (std::size_t i = 0; i < m.states.size(); ++i) {
    std::string bytes;
    if (!bytesIn(m.states[i], bytes))
      found.add("the file is missing", "state " + std::to_string(i));
    else if (bytes != before && bytes != want)
      found.add("neither old nor new", "state " + std::to_string(i) + ", " + std::to_string(bytes.size()) + " bytes");
  }
  report(std::string("varnel-tool ") + c.name, m.states.size(), "");
  EXPECT_TRUE(found.failed.empty()) << found.text();
}

// A control file of the run's kind, NLINES 4.
std::string makeControl(const ScratchDir& dir) {
  ControlRecord c = controlFor(499.0, 499.5, 1);
  c.NLINES = 4;
  toolkit::writeControlFile(dir.file("fort.93"), c);
  return dir.file("fort.93");
}

INSTANTIATE_TEST_SUITE_P(
    Tool, ToolCrashStates,
    ::testing::Values(
        // NLINES and WLEND lie 2808 bytes apart, in different sectors.
        ToolCase{"control_set", makeControl,
                 [](const std::string& f) {
                   return std::vector<std::string>{"control", "set", f, "NLINES=12", "WLEND=600.25"};
                 },
                 [](const std::string& old) {
                   std::string s = old;
                   const std::int32_t n = 12;
                   const double wlend = 600.25;
                   std::memcpy(&s[4], &n, 4);
                   std::memcpy(&s[4 + 2808], &wlend, 8);
                   return s;
                 }},
        // Four counted lines, three more and a torn one, not of the control
        // file's window: cut back to four on the user's word.
        ToolCase{"lines_trim",
                 [](const ScratchDir& dir) {
                   makeControl(dir);
                   writeFile(dir.file("fort.12"), earlierLines(7) + packedLine('z').substr(0, 17));
                   return dir.file("fort.12");
                 },
                 [](const std::string& f) {
                   const std::string control = f.substr(0, f.rfind('/')) + "/fort.93";
                   return std::vector<std::string>{"lines", "trim", f, "--control", control, "--cut-bytes", "137"};
                 },
                 [](const std::string& old) { return old.substr(0, 4 * 40); }},
        // A small list over an older one.
        ToolCase{"source_generate",
                 [](const ScratchDir& dir) {
                   const RunResult r = runTool("varnel-tool", {"source", "generate", dir.file("list"), "--records",
                                                               "1000", "--seed", "2"});
                   if (r.exitStatus != 0) throw std::runtime_error(r.err);
                   return dir.file("list");
                 },
                 [](const std::string& f) {
                   return std::vector<std::string>{"source", "generate", f, "--records", "3000", "--seed", "3"};
                 },
                 nullptr}),
    [](const ::testing::TestParamInfo<ToolCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace varnel::testing
