/*
 * Checks how a unit number becomes a file name through its FORT variable, the current directory
 * and HOME. One test walks through the forms a name can take, and the other expects an overlong
 * name to end a child process with error 43.
 */
#include "io/unit_file_names.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "support/diagnostics.h"
#include "support/run_harness.h"
#include "support/unit_files.h"

namespace varnel {
namespace {

using ::testing::ExitedWithCode;

class UnitFileNamesTest : public testing::UnitFileTest {};

TEST_F(UnitFileNamesTest, FileNamesFollowTheNamingRule) {
  char cwd[4200];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The root directory already ends in a slash, so a second one is not added.
  const std::string here = std::string(cwd) + (std::string(cwd) == "/" ? "" : "/");
  struct Case {
    const char* value;  // nullptr: FORT unset
    const char* home;   // nullptr: HOME unset
    std::string expected;
  };
  // An unset variable gives fort.41, blanks around a name are removed, relative names are placed
  // in the current directory, and a leading ~ stands for HOME.
  const Case cases[] = {
      {nullptr, "/h", here + "fort.41"},
      {" lines.bin ", "/h", here + "lines.bin"},
      {"/tmp/x", "/h", "/tmp/x"},
      {"~/lists/src.bin", "/home/u", "/home/u/lists/src.bin"},
  };
  const char* savedHome = std::getenv("HOME");
  // Copied because the setenv calls below may invalidate the pointer that getenv returned.
  std::string home = savedHome ? savedHome : "";
  for (const Case& c : cases) {
    if (c.value) ::setenv("FORT41", c.value, 1); else ::unsetenv("FORT41");
    if (c.home) ::setenv("HOME", c.home, 1); else ::unsetenv("HOME");
    EXPECT_EQ(unitFileName(41), c.expected) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("FORT41");
  if (savedHome) ::setenv("HOME", home.c_str(), 1);
}

TEST_F(UnitFileNamesTest, OverlongNameFails43) {
  std::string name = "/" + std::string(4096, 'a');
  ::setenv("FORT42", name.c_str(), 1);
  attached_.push_back(42);
  testing::expectDiagnostic(testing::runInChild([] { unitFileName(42); }), 43,
                            testing::kMessage43 + ", unit 42, file " + name);
}

}  // namespace
}  // namespace varnel
