// Whole runs whose units reach one file twice, by one name, a symbolic link
// or a hard link: refused with 98 before anything is written where the file
// would be damaged, allowed as before where it would not.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "io/units.h"
#include "support/diagnostics.h"
#include "support/run_fixtures.h"

namespace varnel::testing {
namespace {

enum class Link { None, Symbolic, Hard };

// Names `target` in the scratch directory as a variable's value: the target
// itself, or a link called "link" to it.
std::string nameFor(const RunFiles& f, const std::string& target, Link link) {
  const std::string to = f.dir.file(target);
  const std::string linkPath = f.dir.file("link");
  if (link == Link::Symbolic) {
    EXPECT_EQ(::symlink(to.c_str(), linkPath.c_str()), 0);
  } else if (link == Link::Hard) {
    EXPECT_EQ(::link(to.c_str(), linkPath.c_str()), 0);
  }
  return link == Link::None ? target : "link";
}

// Every file of the scratch directory: small ones whole, the sparse source
// list by its size and the bytes at both ends (written text or records
// would land at one of them). Links are seen through their targets.
std::map<std::string, std::string> everyFile(const RunFiles& f) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(f.dir.path())) {
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    const std::int64_t size = fileSize(path);
    if (size <= (1 << 20)) {
      out[path] = readFile(path);
      continue;
    }
    std::string ends(128, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::pread(fd, ends.data(), 64, 0), 64);
    EXPECT_EQ(::pread(fd, ends.data() + 64, 64, size - 64), 64);
    ::close(fd);
    out[path] = std::to_string(size) + ":" + ends;
  }
  return out;
}

TEST(SharedFilesTest, AWrittenFileReachedByASecondUnitFails98BeforeAnythingIsWritten) {
  struct Case {
    const char* variable;
    const char* target;
    Link link;
    int holder;         // the unit that has the file first
    int unit;           // the unit refused
    const char* shown;  // the refused unit's file name, in the scratch directory
  };
  const Case cases[] = {
      {"FORT12", "fort.93", Link::None, 12, 93, "fort.93"},
      {"FORT93", "fort.12", Link::Symbolic, 12, 93, "link"},
      {"FORT93", "fort.12", Link::Hard, 12, 93, "link"},
      {"FORT11", "fort.12", Link::None, 11, 12, "fort.12"},
      {"FORT12", "fort.11", Link::Symbolic, 11, 12, "link"},
      {"FORT12", "fort.11", Link::Hard, 11, 12, "link"},
      {"FORT93", "fort.11", Link::None, 11, 93, "fort.11"},
      // Console units write text from the start of their file, so they may
      // have no unit's file, unit 14's included.
      {"FOR_PRINT", "fort.12", Link::None, 12, kDefaultOutputUnit, "fort.12"},
      {"FOR_PRINT", "fort.11", Link::Hard, 11, kDefaultOutputUnit, "link"},
      {"FOR_PRINT", "fort.14", Link::Symbolic, 14, kDefaultOutputUnit, "link"},
      {"FORT6", "fort.93", Link::Symbolic, 93, 6, "link"},
      {"FORT6", "fort.14", Link::None, 14, 6, "fort.14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.target + " link " +
                 std::to_string(static_cast<int>(c.link)));
    SmallRun f;
    writeFile(f.spare, "spare bytes");
    const std::string name = nameFor(f, c.target, c.link);
    const auto before = everyFile(f);
    RunResult r = runVarnel(f.dir, {{c.variable, name}});
    expectDiagnostic(r, 98, "file already connected to unit " + std::to_string(c.holder) + ", unit " +
                                 std::to_string(c.unit) + ", file " + f.dir.file(c.shown));
    EXPECT_EQ(everyFile(f), before);
  }
}

TEST(SharedFilesTest, StandardOutputOnAUnitsFileFails98) {
  SmallRun f;
  const int out = ::open(f.lines.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(out, 0);
  const auto before = everyFile(f);
  RunOptions o;
  o.streams = {{1, out}};
  RunResult r = runVarnel(f.dir, {}, o);
  ::close(out);
  expectDiagnostic(r, 98, "file already connected to unit 12, unit -1, file stdout");
  EXPECT_EQ(everyFile(f), before);
}

TEST(SharedFilesTest, Unit14SharesWithAnyRecordUnitAndConsoleUnitsWithEachOther) {
  SmallRun model;
  const RunResult clean = runVarnel(model.dir);
  ASSERT_EQ(clean.exitStatus, 0) << clean.err;
  const std::string cleanLines = readFile(model.lines);

  for (const char* target : {"fort.11", "fort.12", "fort.93"}) {
    SCOPED_TRACE(std::string("FORT14=") + target);
    SmallRun f;
    const std::string name = nameFor(f, target, Link::Symbolic);
    RunResult r = runVarnel(f.dir, {{"FORT14", name}});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, clean.out);
    EXPECT_EQ(readFile(f.lines), cleanLines);
  }

  // One file under two names takes every console line once, in order.
  for (Link link : {Link::Symbolic, Link::Hard}) {
    SCOPED_TRACE(static_cast<int>(link));
    SmallRun f;
    writeFile(f.dir.file("console.txt"), "an earlier run's lines\n");
    const std::string other = nameFor(f, "console.txt", link);
    RunResult r = runVarnel(f.dir, {{"FOR_PRINT", "console.txt"}, {"FORT6", other}});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(f.dir.file("console.txt")), clean.out);
  }
  {
    SCOPED_TRACE("FORT6 naming the file standard output goes to");
    SmallRun f;
    const std::string console = f.dir.file("console.txt");
    const int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    RunOptions o;
    o.streams = {{1, out}};
    RunResult r = runVarnel(f.dir, {{"FORT6", "console.txt"}}, o);
    ::close(out);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(readFile(console), clean.out);
  }
}

TEST(SharedFilesTest, Fort0NamingAUnitsFileLeavesDiagnosticsOnStandardError) {
  struct Case {
    const char* target;
    Link link;
  };
  const Case cases[] = {
      {"fort.12", Link::None}, {"fort.14", Link::Symbolic}, {"fort.93", Link::Hard},
      {"fort.11", Link::Symbolic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    SmallRun f;
    writeFile(f.control, "");  // fails with 24 once every unit is connected
    const std::string name = nameFor(f, c.target, c.link);
    const auto before = everyFile(f);
    RunResult r = runVarnel(f.dir, {{"FORT0", name}});
    expectDiagnostic(r, 24, "end-of-file during read, unit 93, file " + f.control);
    EXPECT_EQ(everyFile(f), before);
  }
  // A failure before the unit of that file is connected keeps out of it too.
  for (const char* target : {"fort.12", "fort.93", "fort.14"}) {
    SCOPED_TRACE(std::string(target) + ", unit 11 missing");
    SmallRun f;
    const std::string missing = f.dir.file("no-such-list");
    const std::string name = f.dir.file(target);
    const auto before = everyFile(f);
    RunResult r = runVarnel(f.dir, {{"FORT0", name}, {"FORT11", missing}});
    expectDiagnostic(r, 29, "file not found, unit 11, file " + missing, "No such file or directory");
    EXPECT_EQ(everyFile(f), before);
  }
}

}  // namespace
}  // namespace varnel::testing
