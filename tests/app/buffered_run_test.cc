// The opt-in buffered append mode gives the same bytes as the default mode
// and loses nothing when the run fails.
#include "app/run_test_support.h"

namespace varnel::testing {
namespace {

TEST(BufferedRunTest, AppendsTheSameBytesAsTheDefaultMode) {
  std::string reference;
  for (const char* buffer : {"0", "4096", "1M", "100"}) {
    SCOPED_TRACE(buffer);
    RunFiles f;
    f.useSharedList();
    writeFile(f.lines, "head");
    f.writeControl(controlFor(700.0, 700.6, 0));
    RunResult r = runVarnel(f.dir, {{"VARNEL_BUFFER", buffer}});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const std::string lines = readFile(f.lines);
    ASSERT_GT(lines.size(), 4u + 100 * 40);
    if (reference.empty()) reference = lines;
    EXPECT_EQ(lines, reference);
  }
}

TEST(BufferedRunTest, FailureAfterSomeLinesStillWritesEveryWholeLine) {
  RunFiles f;
  std::vector<SourceRecord> tail;
  for (std::int32_t i = 0; i < 30; ++i) tail.push_back({12429000 + 100 * i, 1, -2});
  padSoSearchEndsOn(tail, 0);
  writeSparseList(f.list, {11407565, 5, 5}, tail, kFullListBytes - 4);  // torn last record
  f.writeControl(controlFor(499.0, 20000.0, 1));
  const std::string control = readFile(f.control);
  RunResult r = runVarnel(f.dir, {{"VARNEL_BUFFER", "1M"}});
  EXPECT_EQ(r.exitStatus, 36) << r.err;
  EXPECT_EQ(fileSize(f.lines), 40 * static_cast<std::int64_t>(tail.size() - 1));
  EXPECT_EQ(readFile(f.control), control);
}

TEST(BufferedRunTest, FullDiskIsReportedWhenTheBufferIsWrittenOut) {
  RunFiles f;
  std::vector<SourceRecord> tail = {{12429000, 1, 1}, {12429100, 1, 1}, {18420681, 1, 1}};
  padSoSearchEndsOn(tail, 0);
  writeSparseList(f.list, {11407565, 5, 5}, tail);
  f.writeControl(controlFor(499.0, 499.5, 1));
  const std::string control = readFile(f.control);
  RunResult r = runVarnel(f.dir, {{"VARNEL_BUFFER", "1M"}, {"FORT12", "/dev/full"}});
  EXPECT_EQ(r.exitStatus, 38) << r.err;
  EXPECT_NE(r.err.find("varnel: severe (38): error during write, unit 12, file /dev/full"),
            std::string::npos);
  EXPECT_EQ(readFile(f.control), control);
}

}  // namespace
}  // namespace varnel::testing
