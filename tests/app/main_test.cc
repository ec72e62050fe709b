// What varnel does with its command-line arguments.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "support/run_fixtures.h"

namespace varnel::testing {
namespace {

// A directory in which a run would append lines and rewrite the control file.
struct JobFiles : RunFiles {
  JobFiles() {
    useSharedList();
    writeFile(lines, framedRecord("earlier lines"));
    writeControl(controlFor(500.0, 500.01, 1));
  }
  std::string state() const { return readFile(lines) + "|" + readFile(spare) + "|" + readFile(control); }
};

// The console and diagnostic files a run would create or append to.
EnvVars consoleFiles(const JobFiles& f) {
  return {{"FOR_PRINT", f.dir.file("print")}, {"FORT6", f.dir.file("six")}, {"FORT0", f.dir.file("diag")}};
}

TEST(MainTest, HelpAndVersionAnswerWithoutTouchingAnyFile) {
  const char* version = std::getenv("VARNEL_PROJECT_VERSION");
  const char* docdir = std::getenv("VARNEL_INSTALL_DOCDIR");
  ASSERT_NE(version, nullptr);
  ASSERT_NE(docdir, nullptr);
  struct Case {
    std::vector<std::string> args;
    bool help;
  };
  const Case cases[] = {
      {{"--help"}, true},
      {{"-h"}, true},
      {{"--version"}, false},
      {{"--version", "--help"}, false},  // the first one asked for wins
      {{"-h", "--version", "-h"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    JobFiles f;
    const std::string before = f.state();
    const std::vector<std::string> entries = f.dir.entries();
    RunOptions options;
    options.args = c.args;
    RunResult r = runVarnel(f.dir, consoleFiles(f), options);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    if (c.help) {
      EXPECT_EQ(r.out.rfind("Usage: varnel", 0), 0u) << r.out;
      for (const char* word : {"fort.11", "fort.12", "fort.14", "fort.93", "FORT0", "FOR_PRINT",
                               "VARNEL_BUFFER", "man varnel"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
      // A program that is not installed names the guide where the build
      // installs it.
      EXPECT_NE(r.out.find(std::string(" ") + docdir + "/user-guide.md"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(std::string(" ") + docdir + "/file-formats.md"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, std::string("varnel ") + version + "\n");
    }
    EXPECT_EQ(f.state(), before);
    EXPECT_EQ(f.dir.entries(), entries);
  }
}

// Arguments were once ignored, so that a typo ran the whole window and
// appended it again.
TEST(MainTest, AnyOtherArgumentIsRefusedBeforeAFileIsOpened) {
  struct Case {
    std::vector<std::string> args;
    std::string shown;  // the first argument varnel does not take, as the line shows it
  };
  const Case cases[] = {
      {{"--hlep"}, "--hlep"},
      {{"--dry-run"}, "--dry-run"},
      {{"-V"}, "-V"},
      {{"version"}, "version"},
      {{"fort.12"}, "fort.12"},
      {{""}, ""},
      // Not hidden behind a --help or --version before it.
      {{"--help", "-v"}, "-v"},
      {{"--version", "x", "y"}, "x"},
      // One line whatever the argument holds.
      {{"two\nlines\t"}, "two?lines?"},
      {{std::string(300, 'a')}, std::string(256, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    JobFiles f;
    const std::string before = f.state();
    const std::vector<std::string> entries = f.dir.entries();
    RunOptions options;
    options.args = c.args;
    RunResult r = runVarnel(f.dir, consoleFiles(f), options);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.out, "");
    // On standard error although FORT0 is set: FORT0's file is one the run
    // would open.
    EXPECT_EQ(r.err, "varnel: unknown argument '" + c.shown + "' (a run takes none); see 'varnel --help'\n");
    EXPECT_EQ(f.state(), before);
    EXPECT_EQ(f.dir.entries(), entries);
  }
}

// Standard error on a unit's file takes no line, as it takes no diagnostic;
// closed or broken, the status is still 2.
TEST(MainTest, TheRefusalNeverReachesAUnitsFileAndKeepsItsStatus) {
  for (const char* stream : {"unit's file", "closed", "broken pipe"}) {
    SCOPED_TRACE(stream);
    JobFiles f;
    const std::string before = f.state();
    int fd = -1;
    int pipeEnds[2] = {-1, -1};
    if (std::string(stream) == "unit's file") {
      fd = ::open(f.lines.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    } else if (std::string(stream) == "broken pipe") {
      ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
      ::close(pipeEnds[0]);
      fd = pipeEnds[1];
    }
    RunOptions options;
    options.args = {"--hlep"};
    options.streams = {{2, fd}};
    RunResult r = runVarnel(f.dir, {}, options);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(f.state(), before);
  }
}

}  // namespace
}  // namespace varnel::testing
