// A line file must end on a whole record before anything is appended: what a
// killed run leaves (part of a record) or a crash (zero bytes) is refused
// with 94 and a hint, and nothing is written; every whole ending of a
// record with a body, chained or not, passes.
#include <cstdint>
#include <cstdio>

#include "support/run_fixtures.h"

namespace varnel::testing {
namespace {

// One subrecord with its own two words, as they are given.
std::string subrecord(std::int32_t leading, const std::string& body, std::int32_t trailing) {
  return word(leading) + body + word(trailing);
}

const std::string kLine = subrecord(32, std::string(32, 'p'), 32);

// A record of 7 + 5 body bytes in two subrecords: the first continued
// (negative leading word), the second continuing it (negative trailing word).
const std::string kChained = subrecord(-7, "chained", 7) + subrecord(5, "tail.", -5);

TEST(TornLineFileTest, AWholeEndingPassesAndTheRunAppendsAfterIt) {
  struct Case {
    const char* what;
    std::string lines;
  };
  const Case cases[] = {
      {"empty", ""},
      {"one line record", kLine},
      {"a record with an empty body before the last", subrecord(0, "", 0) + kLine},
      {"a chained record last", kLine + kChained},
      {"an end-file record", kLine + subrecord(1, "\x1a", 1)},
      {"a body whose last bytes look like a word", subrecord(12, word(8) + word(8) + word(12), 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmallRun f;
    writeFile(f.lines, c.lines);
    RunResult r = runVarnel(f.dir);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const std::string after = readFile(f.lines);
    ASSERT_EQ(after.size(), c.lines.size() + 20 * 40);
    EXPECT_EQ(after.substr(0, c.lines.size()), c.lines);
    EXPECT_EQ(after.substr(c.lines.size(), 4), word(32));
  }
}

TEST(TornLineFileTest, APartRecordAtTheEndFails94WithTheToolsWayOutAndNothingWritten) {
  struct Case {
    const char* what;
    std::string lines;
  };
  const Case cases[] = {
      {"a line cut inside its body", kLine + kLine.substr(0, 20)},
      {"a line cut inside its trailing word", kLine + kLine.substr(0, 38)},
      {"a leading word alone", kLine + word(32)},
      {"fewer bytes than two words", "old lin"},
      {"a trailing word reaching before the file", subrecord(32, std::string(8, 'p'), 32)},
      {"words that differ", subrecord(32, std::string(32, 'p'), 31) + word(0)},
      {"the last subrecord still continued", kLine + subrecord(-5, "tail.", 5)},
      {"a trailing word beyond any subrecord", kLine + word(-2147483647 - 1)},
      {"text", "no records here, only text\n"},
      // What a crash leaves where the file's size reached the disk and its
      // data did not: zero bytes, which frame empty records. The run never
      // writes one.
      {"100 zero bytes after a line", kLine + std::string(100, '\0')},
      {"a page of zero bytes after a line", kLine + std::string(4096, '\0')},
      {"one empty record last", kLine + subrecord(0, "", 0)},
  };
  for (const Case& c : cases) {
    // The hint names the control file as unit 93 would reach it.
    for (int pass = 0; pass < (&c == &cases[0] ? 2 : 1); ++pass) {
      const bool ownControlName = pass == 1;
      SCOPED_TRACE(std::string(c.what) + (ownControlName ? ", FORT93 set" : ""));
      SmallRun f;
      writeFile(f.lines, c.lines);
      EnvVars env;
      std::string control = f.control;
      if (ownControlName) {
        control = f.dir.file("window.ctl");
        ASSERT_EQ(::rename(f.control.c_str(), control.c_str()), 0);
        env = {{"FORT93", "window.ctl"}};
      }
      const auto before = f.snapshot();
      const std::string controlBefore = readFile(control);
      RunResult r = runVarnel(f.dir, env);
      expectDiagnostic(r, 94, "line file ends in a torn record, unit 12, file " + f.lines);
      const std::vector<std::string> err = linesOf(r.err);
      ASSERT_FALSE(err.empty());
      EXPECT_EQ(err.back(), tornRecordHint(f.lines, control));
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(f.snapshot(), before);
      EXPECT_EQ(readFile(control), controlBefore);
    }
  }
}

}  // namespace
}  // namespace varnel::testing
