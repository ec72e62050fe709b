// What varnel does with its command-line arguments.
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

TEST(MainTest, HelpAndVersionAnswerWithoutTouchingAnyFile) {
  const char* version = std::getenv("VARNEL_PROJECT_VERSION");
  ASSERT_NE(version, nullptr);
  struct Case {
    std::vector<std::string> args;
    bool help;
  };
  const Case cases[] = {
      {{"--help"}, true},
      {{"-h"}, true},
      {{"--version"}, false},
      {{"ignored", "--version", "--help"}, false},  // the first one asked for wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    JobFiles f;
    const std::string before = f.state();
    RunOptions options;
    options.args = c.args;
    // Units -1 and 6 would create these files on their first line.
    RunResult r = runVarnel(f.dir, {{"FOR_PRINT", f.dir.file("print")}, {"FORT6", f.dir.file("six")}},
                            options);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    if (c.help) {
      EXPECT_EQ(r.out.rfind("Usage: varnel", 0), 0u) << r.out;
      for (const char* word : {"fort.11", "fort.12", "fort.14", "fort.93", "FORT0", "FOR_PRINT",
                               "VARNEL_BUFFER", "man varnel"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    } else {
      EXPECT_EQ(r.out, std::string("varnel ") + version + "\n");
    }
    EXPECT_EQ(f.state(), before);
    EXPECT_EQ(fileSize(f.dir.file("print")), -1);
    EXPECT_EQ(fileSize(f.dir.file("six")), -1);
  }
}

TEST(MainTest, OtherArgumentsAreIgnored) {
  JobFiles with, without;
  RunOptions options;
  options.args = {"--verbose", "fort.12"};
  RunResult r = runVarnel(with.dir, {}, options);
  RunResult plain = runVarnel(without.dir);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  ASSERT_EQ(plain.exitStatus, 0) << plain.err;
  EXPECT_NE(r.out.find(" LINES WRITTEN ON TAPE 12"), std::string::npos);
  EXPECT_EQ(r.out, plain.out);
  EXPECT_EQ(with.state(), without.state());
  EXPECT_GT(fileSize(with.lines), static_cast<std::int64_t>(framedRecord("earlier lines").size()));
}

}  // namespace
}  // namespace varnel::testing
