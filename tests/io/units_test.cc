#include "io/units.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "support/diagnostics.h"
#include "support/run_harness.h"
#include "support/unit_files.h"

#include <memory>

namespace varnel {
namespace {

using testing::expectDiagnostic;
using testing::runInChild;

class UnitsTest : public testing::UnitFileTest {};

TEST_F(UnitsTest, OpenFailuresMapToTheirNumbers) {
  std::string plain = attach(43, {1, 2, 3});
  struct Case {
    std::string path;
    int number;
    std::string text;
    std::string systemError;
  };
  const Case cases[] = {
      {dir_ + "/missing", 29, "file not found", "No such file or directory"},
      {plain + "/below", 43, testing::kMessage43, "Not a directory"},
      {dir_, 30, "open failure", "Is a directory"},  // a directory cannot be opened for writing
  };
  for (const Case& c : cases) {
    ::setenv("FORT44", c.path.c_str(), 1);
    attached_.push_back(44);
    SCOPED_TRACE(c.path);
    expectDiagnostic(runInChild([] { openUnit(44, OpenAttributes{}); }), c.number,
                     c.text + ", unit 44, file " + c.path, c.systemError);
  }
}

TEST_F(UnitsTest, OpeningNeverCreatesOrEmptiesAFile) {
  std::string path = attach(45, {9, 9, 9});
  OpenAttributes a;
  openUnit(45, a);
  EXPECT_EQ(closeAllUnits().number, 0);
  EXPECT_EQ(contents(path), (testing::Bytes{9, 9, 9}));
}

TEST_F(UnitsTest, DirectAccessNeedsASeekableFileAndARecordLength) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::setenv("FORT46", fifo.c_str(), 1);
  attached_.push_back(46);
  OpenAttributes direct;
  direct.access = Access::Direct;
  direct.recordLengthSetting = 2;
  direct.readOnly = true;
  // No writer holds the FIFO: the open must neither block nor succeed.
  expectDiagnostic(runInChild([&] { openUnit(46, direct); }), 51,
                   "inconsistent file organization, unit 46, file " + fifo);

  attach(47, {1, 2, 3, 4, 5, 6, 7, 8});
  direct.recordLengthSetting = 0;
  expectDiagnostic(runInChild([&] { openUnit(47, direct); }), 37,
                   "inconsistent record length, unit 47, file " + dir_ + "/unit47");
}

TEST_F(UnitsTest, AppendStartsAtTheEnd) {
  attach(48, testing::filled(400));
  OpenAttributes a;
  a.access = Access::Append;
  EXPECT_EQ(openUnit(48, a).offset, 400);
}

TEST_F(UnitsTest, LocksConflictWithOtherProcesses) {
  std::string path = attach(49, testing::filled(16));
  OpenAttributes shared;
  shared.access = Access::Direct;
  shared.recordLengthSetting = 2;
  shared.readOnly = true;
  shared.lock = LockKind::Shared;
  OpenAttributes exclusive;
  exclusive.lock = LockKind::Exclusive;

  // Locks of the same process never conflict: the holders are children.
  auto writer = std::make_unique<testing::LockHolder>(path, F_WRLCK, 1, 4);
  ASSERT_GT(writer->pid, 0);
  const std::string locked =
      "An other process has this file locked for shared/exclusive use, unit 49, file " + path;
  const std::string busy = "Resource temporarily unavailable";
  expectDiagnostic(runInChild([&] { openUnit(49, shared); }), 269, locked, busy);
  expectDiagnostic(runInChild([&] { openUnit(49, exclusive); }), 269, locked, busy);
  writer.reset();

  // Readers share; a shared reader still keeps an exclusive connection out.
  testing::LockHolder reader(path, F_RDLCK, 1, 1);
  ASSERT_GT(reader.pid, 0);
  openUnit(49, shared);
  // Connected twice in one process, the file would be refused before its lock.
  EXPECT_EQ(closeAllUnits().number, 0);
  expectDiagnostic(runInChild([&] { openUnit(49, exclusive); }), 269, locked, busy);
  EXPECT_EQ(contents(path), testing::filled(16));
}

// The run connects its console units last; whatever the order, the second
// of two connections to one file is refused, console units included.
TEST_F(UnitsTest, AConnectionOnAConsoleUnitsFileIsRefused) {
  const std::string path = attach(93, testing::filled(8));
  ::setenv("FOR_PRINT", path.c_str(), 1);
  expectDiagnostic(runInChild([] {
                     consoleUnit(kDefaultOutputUnit);
                     unitForRecordIO(93);
                   }),
                   98, "file already connected to unit -1, unit 93, file " + path);
  ::unsetenv("FOR_PRINT");
}

}  // namespace
}  // namespace varnel
