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
  auto le32 = [](std::int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto control = [&](std::int32_t nlines) {
    return le32(2848) + le32(nlines) + std::string(2844, '\0') + le32(2848);
  };
  auto lines = [&](int count) {  // packed line records, LINEPOS 1 to count
    std::string bytes;
    for (int n = 1; n <= count; ++n)
      for (std::int32_t word : {32, n, 0x3fc00000, 534, 0x40000000, 0x2e03f0ff, 0x09a6274c, 0x1a71c901, 0, 32})
        bytes += le32(word);
    return bytes;
  };
  struct Case {
    const char* what;
    std::string file;  // the name replaced
    std::string stale, fresh, freshAfter;
    std::vector<std::string> args;  // "@" stands for the scratch directory
  };
  const Case cases[] = {
      {"control set, in place", "control", control(5), control(6), control(8),
       {"control", "set", "@/control", "NLINES=8"}},
      {"lines trim", "lines", lines(5), lines(5), lines(3),
       {"lines", "trim", "@/lines", "--control", "@/counts", "--cut-bytes", "80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto prepare = [&](const ScratchDir& dir) {
      writeFile(dir.file("counts"), control(3));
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

// A name that never reaches the file its open gave (here a file already
// removed, opened through /proc) is refused as a lock conflict once the
// attempts are spent, and the file stays as it was. (The source list, read
// by record number, is refused before its lock: a removed file holds no
// records to address.)
TEST(ReplacedWhileLocked, ANameThatNeverReachesTheLockedFileIsALockConflict) {
  ScratchDir dir;
  const std::string gone = dir.file("removed");
  const std::string before = framedRecord(std::string(2848, '\0'));
  writeFile(gone, before);
  const int fd = ::open(gone.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::unlink(gone.c_str()), 0);
  const std::string name = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  auto contents = [&] {
    std::string bytes(before.size() + 1, '\0');
    bytes.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(fd, bytes.data(), bytes.size(), 0))));
    return bytes;
  };

  for (const char* unit : {"12", "93"}) {
    SCOPED_TRACE(unit);
    SmallRun f;
    const auto files = f.snapshot();
    const RunResult r = runVarnel(f.dir, {{std::string("FORT") + unit, name}});
    expectDiagnostic(r, 269,
                     std::string("An other process has this file locked for shared/exclusive use, unit ") + unit +
                         ", file " + name,
                     "Resource temporarily unavailable");
    EXPECT_EQ(f.snapshot(), files);
    EXPECT_EQ(contents(), before);
  }

  const RunResult r = runTool("varnel-tool", {"control", "set", name, "NLINES=8"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "varnel-tool: " + name +
                       ": locked by another process (a varnel run or another varnel-tool command holds the file "
                       "until it ends); nothing changed\n");
  EXPECT_EQ(contents(), before);
  ::close(fd);
}

}  // namespace
}  // namespace varnel::testing
