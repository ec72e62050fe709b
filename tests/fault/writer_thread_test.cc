// Failures of the writer thread that writes the full blocks of the held line
// file: the shim numbers the writer's calls alone ("writer" scope), so the
// failing block is known. The run must end with 38 once the file is cut back
// to whole records, all of them the records a clean run writes first, and
// leave the control record alone.
#include <cstring>

#include "support/run_fixtures.h"

namespace varnel::testing {
namespace {

bool shimBuilt() { return std::string(VARNEL_FAULT_SHIM).size() > 0; }

// 101 lines of 40 bytes: a block that half a write leaves torn.
constexpr std::int64_t kBlock = 4040;

struct WriterRun : RunFiles {
  WriterRun() {
    useSharedList();
    writeFile(lines, std::string(400, 'L'));
    writeControl(controlFor(1000.0, 1004.0, 0));  // about 112,000 lines
  }
  RunResult run(const EnvVars& extra) {
    EnvVars env = {{"VARNEL_BUFFER", std::to_string(kBlock)}};
    env.insert(env.end(), extra.begin(), extra.end());
    return runVarnel(dir, env);
  }
};

TEST(WriterThreadFaultTest, FailedBlockWriteEndsWith38AndLeavesTheWholeRecordsBeforeIt) {
  if (!shimBuilt()) GTEST_SKIP() << "no preload shim in a sanitizer build";
  WriterRun clean;
  ASSERT_EQ(clean.run({}).exitStatus, 0);
  const std::string all = readFile(clean.lines);
  ASSERT_GT(all.size(), 400u + 20 * kBlock);

  struct Case {
    const char* what;
    EnvVars faults;
    int error;
    std::int64_t kept;  // line-file bytes after the 400 old ones
  };
  const Case cases[] = {
      {"first block fails", {{"VARNEL_FAULT_AT", "1"}}, EIO, 0},
      {"block 7 fails", {{"VARNEL_FAULT_AT", "7"}, {"VARNEL_FAULT_ERRNO", "ENOSPC"}}, ENOSPC, 6 * kBlock},
      // Half of block 4 written (2020 bytes), then the rest refused: 50 lines
      // of it stay.
      {"block 4 torn",
       {{"VARNEL_FAULT_SHORT_AT", "4"}, {"VARNEL_FAULT_AT", "5"}, {"VARNEL_FAULT_ERRNO", "EFBIG"}},
       EFBIG,
       3 * kBlock + 50 * 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriterRun f;
    const std::string control = readFile(f.control);
    EnvVars env = {{"LD_PRELOAD", VARNEL_FAULT_SHIM}, {"VARNEL_FAULT_SCOPE", "writer"}};
    env.insert(env.end(), c.faults.begin(), c.faults.end());
    RunResult r = f.run(env);
    expectDiagnostic(r, 38, "error during write, unit 12, file " + f.lines, std::strerror(c.error));
    EXPECT_EQ(readFile(f.lines), all.substr(0, static_cast<std::size_t>(400 + c.kept)));
    EXPECT_EQ(readFile(f.control), control);
  }
}

// Switched off, the held mode writes its blocks itself: the same bytes.
TEST(WriterThreadFaultTest, HeldModeWithoutTheWriterWritesTheSameBytes) {
  WriterRun threaded, plain;
  ASSERT_EQ(threaded.run({}).exitStatus, 0);
  RunResult r = plain.run({{"VARNEL_WRITER_THREAD", "0"}});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(readFile(plain.lines), readFile(threaded.lines));
  EXPECT_EQ(readFile(plain.control), readFile(threaded.control));
}

}  // namespace
}  // namespace varnel::testing
