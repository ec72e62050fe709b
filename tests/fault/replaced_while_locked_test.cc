// A file replaced by a rename between its open and its lock: the lock then
// sits on a file no name reaches any more, and what is read or written
// through it is lost. The run and the tool notice it and open the name
// again; a name that never reaches the file they locked is a lock conflict.
// The shim stalls the lock's call while the test renames another file over
// the name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <sstream>

#include "support/run_fixtures.h"

namespace varnel::testing {
namespace {

bool shimBuilt() { return std::string(VARNEL_FAULT_SHIM).size() > 0; }

// The number of the first lock call on the descriptor that an open of
// `path` returned, from the shim's log; 0 when there is none.
long lockCallOn(const std::string& log, const std::string& path) {
  std::istringstream in(log);
  std::string line;
  std::string fd;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string n, name, callFd, detail;
    fields >> n >> name >> callFd >> detail;
    if (name.rfind("open", 0) == 0 && detail == path) fd = callFd;
    if (!fd.empty() && name == "fcntl" && callFd == fd && (detail == "lock-wr" || detail == "lock-rd") && n != "-")
      return std::stol(n);
  }
  return 0;
}

// Runs `program` with the call `lockCall` stalled until `replace` has run.
RunResult runWhileReplaced(const std::string& program, const ScratchDir& dir, EnvVars env,
                           std::vector<std::string> args, long lockCall, const std::function<void()>& replace) {
  const std::string note = dir.file("stalled"), release = dir.file("release");
  env.emplace_back("LD_PRELOAD", VARNEL_FAULT_SHIM);
  env.emplace_back("VARNEL_FAULT_STALL_AT", std::to_string(lockCall));
  env.emplace_back("VARNEL_FAULT_STALL_NOTE", note);
  env.emplace_back("VARNEL_FAULT_STALL_RELEASE", release);
  RunOptions o;
  o.args = std::move(args);
  o.timeoutSeconds = 60;
  o.whileRunning = [&](pid_t) {
    for (int i = 0; i < 30000 && fileSize(note) < 0; ++i) ::usleep(1000);
    EXPECT_GE(fileSize(note), 0) << "the lock was never reached";
    replace();
    writeFile(release, "");
  };
  return runProgram(program, dir.path(), env, o);
}

void renameOver(const std::string& from, const std::string& to) {
  ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from;
}

// The run works on the file the name reaches once it holds the lock: the
// one renamed over the name while it was taking the lock on the old one.
TEST(ReplacedWhileLocked, TheRunWorksOnTheFileThatReplacedTheOneItLocked) {
  if (!shimBuilt()) GTEST_SKIP() << "no preload shim in a sanitizer build";
  SmallRun reference;
  ASSERT_EQ(runVarnel(reference.dir).exitStatus, 0);
  struct Case {
    const char* what;
    std::string RunFiles::*file;
  };
  const Case cases[] = {
      {"the source list, unit 11 (a shared lock)", &RunFiles::list},
      {"the line file, unit 12", &RunFiles::lines},
      {"the control file, unit 93", &RunFiles::control},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmallRun probe;
    const RunResult logged = runVarnel(
        probe.dir, {{"LD_PRELOAD", VARNEL_FAULT_SHIM}, {"VARNEL_FAULT_COUNT", probe.dir.file("calls.log")}});
    ASSERT_EQ(logged.exitStatus, 0) << logged.err;
    const long lockCall = lockCallOn(readFile(probe.dir.file("calls.log")), probe.*c.file);
    ASSERT_GT(lockCall, 0);

    // The real file waits aside; the name first holds a stale one, which a
    // second name keeps for the check. Zeros for the list, whose records
    // are then all out of order; another record for the others.
    SmallRun f;
    const std::string path = f.*c.file, aside = path + ".new", kept = path + ".stale";
    renameOver(path, aside);
    std::string stale;
    if (c.file == &RunFiles::list) {
      writeFile(path, "");
      ASSERT_EQ(::truncate(path.c_str(), fileSize(aside)), 0);
    } else {
      stale = framedRecord(std::string(2848, 's'));
      writeFile(path, stale);
    }
    ASSERT_EQ(::link(path.c_str(), kept.c_str()), 0);

    const RunResult r =
        runWhileReplaced(varnelPath(), f.dir, {}, {}, lockCall, [&] { renameOver(aside, path); });
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(readFile(f.lines), readFile(reference.lines));
    EXPECT_EQ(readFile(f.control), readFile(reference.control));
    if (!stale.empty()) {
      EXPECT_EQ(readFile(kept), stale) << "the run wrote to the file it first locked";
    }
  }
}

// The tool's commands, the same way: an edit in place (the file has a
// second name) and a cut reach the file that took the name.
TEST(ReplacedWhileLocked, AToolCommandChangesTheFileThatReplacedTheOneItLocked) {
  if (!shimBuilt()) GTEST_SKIP() << "no preload shim in a sanitizer build";
  struct Case {
    const char* what;
    std::string file;  // the name replaced
    std::string stale, fresh, freshAfter;
    std::vector<std::string> args;  // "@" stands for the scratch directory
  };
  const Case cases[] = {
      {"control set, in place", "control", controlFileWith(5), controlFileWith(6), controlFileWith(8),
       {"control", "set", "@/control", "NLINES=8"}},
      {"lines trim", "lines", packedLines(5), packedLines(5), packedLines(3),
       {"lines", "trim", "@/lines", "--control", "@/counts", "--cut-bytes", "80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto prepare = [&](const ScratchDir& dir) {
      writeFile(dir.file("counts"), controlFileWith(3));
      writeFile(dir.file(c.file), c.stale);
      EXPECT_EQ(::link(dir.file(c.file).c_str(), dir.file("stale").c_str()), 0);
      writeFile(dir.file("fresh"), c.fresh);
      EXPECT_EQ(::link(dir.file("fresh").c_str(), dir.file("fresh alias").c_str()), 0);
    };
    auto argsIn = [&](const ScratchDir& dir) {
      std::vector<std::string> args;
      for (std::string a : c.args) {
        if (const std::size_t at = a.find('@'); at != std::string::npos) a.replace(at, 1, dir.path());
        args.push_back(a);
      }
      return args;
    };
    ScratchDir probe;
    prepare(probe);
    RunOptions o;
    o.args = argsIn(probe);
    const RunResult logged = runProgram(
        toolPath("varnel-tool"), probe.path(),
        {{"LD_PRELOAD", VARNEL_FAULT_SHIM}, {"VARNEL_FAULT_COUNT", probe.file("calls.log")}}, o);
    ASSERT_EQ(logged.exitStatus, 0) << logged.err;
    const long lockCall = lockCallOn(readFile(probe.file("calls.log")), probe.file(c.file));
    ASSERT_GT(lockCall, 0);

    ScratchDir dir;
    prepare(dir);
    const RunResult r = runWhileReplaced(toolPath("varnel-tool"), dir, {}, argsIn(dir), lockCall,
                                         [&] { renameOver(dir.file("fresh"), dir.file(c.file)); });
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(readFile(dir.file(c.file)), c.freshAfter);
    EXPECT_EQ(readFile(dir.file("stale")), c.stale) << "the command changed the file it first locked";
  }
}

// A program that takes no lock may still put another file under the name
// while an edit is under way: the edit then touches neither file.
TEST(ReplacedWhileLocked, AControlFileReplacedDuringItsEditIsLeftAlone) {
  if (!shimBuilt()) GTEST_SKIP() << "no preload shim in a sanitizer build";
  auto prepare = [](const ScratchDir& dir) {
    writeFile(dir.file("control"), controlFileWith(5));
    EXPECT_EQ(::link(dir.file("control").c_str(), dir.file("stale").c_str()), 0);
    writeFile(dir.file("fresh"), controlFileWith(6));
  };
  ScratchDir probe;
  prepare(probe);
  RunOptions o;
  o.args = {"control", "set", probe.file("control"), "NLINES=8"};
  const RunResult logged =
      runProgram(toolPath("varnel-tool"), probe.path(),
                 {{"LD_PRELOAD", VARNEL_FAULT_SHIM}, {"VARNEL_FAULT_COUNT", probe.file("calls.log")}}, o);
  ASSERT_EQ(logged.exitStatus, 0) << logged.err;
  // The last status asked of the locked file: the edit's own, once the
  // record is read.
  std::istringstream in(readFile(probe.file("calls.log")));
  std::string line, fd, lastStatus;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string n, name, callFd, detail;
    fields >> n >> name >> callFd >> detail;
    if (name.rfind("open", 0) == 0 && detail == probe.file("control")) fd = callFd;
    if (!fd.empty() && name == "fstat" && callFd == fd) lastStatus = n;
  }
  ASSERT_FALSE(lastStatus.empty());

  ScratchDir dir;
  prepare(dir);
  const RunResult r =
      runWhileReplaced(toolPath("varnel-tool"), dir, {}, {"control", "set", dir.file("control"), "NLINES=8"},
                       std::stol(lastStatus), [&] { renameOver(dir.file("fresh"), dir.file("control")); });
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "varnel-tool: " + dir.file("control") +
                       ": replaced by another file while it was being edited; nothing changed\n");
  EXPECT_EQ(readFile(dir.file("control")), controlFileWith(6));
  EXPECT_EQ(readFile(dir.file("stale")), controlFileWith(5));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"control", "release", "stale", "stalled"}));
}

// A name that never reaches the file its open gave (the shim makes its
// status name another file) is refused as a lock conflict once the
// attempts are spent, with every file as it was.
TEST(ReplacedWhileLocked, ANameThatNeverReachesTheLockedFileIsALockConflict) {
  if (!shimBuilt()) GTEST_SKIP() << "no preload shim in a sanitizer build";
  struct Case {
    const char* what;
    int unit;
    std::string RunFiles::*file;
  };
  const Case cases[] = {
      {"the source list", 11, &RunFiles::list},
      {"the line file", 12, &RunFiles::lines},
      {"the control file", 93, &RunFiles::control},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmallRun f;
    const auto files = f.snapshot();
    const RunResult r = runVarnel(f.dir, {{"LD_PRELOAD", VARNEL_FAULT_SHIM}, {"VARNEL_FAULT_MOVED", f.*c.file}});
    expectDiagnostic(r, 269,
                     "An other process has this file locked for shared/exclusive use, unit " + std::to_string(c.unit) +
                         ", file " + f.*c.file,
                     "Resource temporarily unavailable");
    EXPECT_EQ(f.snapshot(), files);
  }

  ScratchDir dir;
  const std::string file = dir.file("control");
  writeFile(file, controlFileWith(5));
  RunOptions o;
  o.args = {"control", "set", file, "NLINES=8"};
  const RunResult r = runProgram(toolPath("varnel-tool"), dir.path(),
                                 {{"LD_PRELOAD", VARNEL_FAULT_SHIM}, {"VARNEL_FAULT_MOVED", file}}, o);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "varnel-tool: " + file +
                       ": locked by another process (a varnel run or another varnel-tool command holds the file "
                       "until it ends); nothing changed\n");
  EXPECT_EQ(readFile(file), controlFileWith(5));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"control"});
}

}  // namespace
}  // namespace varnel::testing
