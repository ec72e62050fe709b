// How a run puts its new control record in place: a new file renamed over
// the old one where that keeps everything users see of the file (its bytes,
// mode, owner and group, its links), else the old file written over.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>

#include "support/run_fixtures.h"

namespace varnel::testing {
namespace {

struct Status {
  std::uint64_t inode = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  nlink_t links = 0;
};

Status statusOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {static_cast<std::uint64_t>(st.st_ino), st.st_mode, st.st_uid, st.st_gid, st.st_nlink};
}

std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(directory.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string linkTarget(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

// Permission cases need a user whom the permission bits bind; CI runs as root.
constexpr const char* kUnprivileged[] = {"--reuid=65534", "--regid=65534", "--clear-groups"};

bool unprivilegedUserCanRunVarnel() {
  if (::geteuid() != 0) return true;
  RunOptions o;
  o.args = {std::begin(kUnprivileged), std::end(kUnprivileged)};
  o.args.insert(o.args.end(), {std::getenv("VARNEL_BIN"), "--version"});
  return runProgram("/usr/bin/setpriv", "/", {}, o).exitStatus == 0;
}

RunResult runAs(bool unprivileged, const RunFiles& f, const EnvVars& env) {
  if (!unprivileged || ::geteuid() != 0) return runVarnel(f.dir, env);
  RunOptions o;
  o.args = {std::begin(kUnprivileged), std::end(kUnprivileged)};
  o.args.push_back(std::getenv("VARNEL_BIN"));
  return runProgram("/usr/bin/setpriv", f.dir.path(), env, o);
}

// An ACL (the access ACL of a file, or the default ACL of a directory for
// the files made in it) that also grants user 65534 read and write; false
// where the file system keeps no ACLs.
bool addAcl(const std::string& path, const char* kind = "system.posix_acl_access") {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  struct {
    std::uint32_t version = 2;
    Entry entries[5] = {{0x01, 6, 0xFFFFFFFF}, {0x02, 6, 65534}, {0x04, 4, 0xFFFFFFFF},
                        {0x10, 6, 0xFFFFFFFF}, {0x20, 4, 0xFFFFFFFF}};
  } acl;
  return ::setxattr(path.c_str(), kind, &acl, sizeof acl, 0) == 0;
}

struct Layout {
  const char* name;
  // Arranges the files around the control file, which SmallRun made as
  // fort.93, and sets the run's environment; `control` is then the file
  // the run must leave holding the new record.
  std::function<void(SmallRun& f, std::string& control, EnvVars& env)> arrange;
  bool replaced;       // a new file has the name, else the old file holds the new record
  bool unprivileged;   // run as user 65534
  // Anything else the layout promises, checked after the run.
  std::function<void(const SmallRun& f)> check = [](const SmallRun&) {};
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

class ControlReplacementTest : public ::testing::TestWithParam<Layout> {};

TEST_P(ControlReplacementTest, NewRecordWithTheFilesPropertiesAndNothingLeft) {
  const Layout& k = GetParam();
  if (k.unprivileged && !unprivilegedUserCanRunVarnel())
    GTEST_SKIP() << "user 65534 cannot run " << std::getenv("VARNEL_BIN") << " here";
  SmallRun f;
  std::string control = f.control;
  EnvVars env;
  k.arrange(f, control, env);
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  const std::string before = readFile(control);
  const Status old = statusOf(control);
  const std::vector<std::string> entries = f.dir.entries();

  RunResult r = runAs(k.unprivileged, f, env);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The bytes a rewrite in place leaves: one record, NLINES 9 + 20, LINOUT -7.
  EXPECT_EQ(readFile(control), rewrittenControl(before, 29, -7));
  const Status now = statusOf(control);
  EXPECT_EQ(now.inode != old.inode, k.replaced);
  EXPECT_EQ(now.mode, old.mode);
  EXPECT_EQ(now.uid, old.uid);
  EXPECT_EQ(now.gid, old.gid);
  EXPECT_EQ(now.links, old.links);
  EXPECT_EQ(f.dir.entries(), entries) << "a temporary file was left";
  EXPECT_EQ(fileSize(f.lines), 17 + 40 * 20);  // the framed "old lines", then the window
  k.check(f);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ControlReplacementTest,
    ::testing::Values(
        Layout{"ordinary_file",
               [](SmallRun& f, std::string&, EnvVars&) {
                 EXPECT_EQ(::chmod(f.control.c_str(), 0640), 0);
                 // As root, an owner and group not the run's own are given to the new file.
                 if (::geteuid() == 0) {
                   EXPECT_EQ(::chown(f.control.c_str(), 65534, 65534), 0);
                 }
               },
               true, false},
        // The other link must see the new record too.
        Layout{"second_hard_link",
               [](SmallRun& f, std::string&, EnvVars&) {
                 EXPECT_EQ(::link(f.control.c_str(), f.dir.file("other-name").c_str()), 0);
               },
               false, false,
               [](const SmallRun& f) {
                 EXPECT_EQ(readFile(f.dir.file("other-name")), readFile(f.control));
                 EXPECT_EQ(statusOf(f.dir.file("other-name")).inode, statusOf(f.control).inode);
               }},
        // FORT93 names a link to a link to the file in another directory: the
        // new file goes there, and both links stay as they were.
        Layout{"symbolic_link_chain",
               [](SmallRun& f, std::string& control, EnvVars& env) {
                 EXPECT_EQ(::mkdir(f.dir.file("real").c_str(), 0755), 0);
                 control = f.dir.file("real/control");
                 EXPECT_EQ(::rename(f.control.c_str(), control.c_str()), 0);
                 EXPECT_EQ(::symlink("real/control", f.dir.file("hop").c_str()), 0);
                 EXPECT_EQ(::symlink(f.dir.file("hop").c_str(), f.dir.file("named").c_str()), 0);
                 env = {{"FORT93", f.dir.file("named")}};
               },
               true, false,
               [](const SmallRun& f) {
                 EXPECT_EQ(linkTarget(f.dir.file("named")), f.dir.file("hop"));
                 EXPECT_EQ(linkTarget(f.dir.file("hop")), "real/control");
                 EXPECT_EQ(namesIn(f.dir.file("real")), std::vector<std::string>{"control"});
               }},
        // A directory the run may not write: the writable file is written over.
        Layout{"read_only_directory",
               [](SmallRun& f, std::string&, EnvVars&) {
                 for (const std::string& p : {f.lines, f.spare, f.control}) EXPECT_EQ(::chmod(p.c_str(), 0666), 0);
                 EXPECT_EQ(::chmod(f.dir.path().c_str(), 0555), 0);
               },
               false, true,
               [](const SmallRun& f) { ::chmod(f.dir.path().c_str(), 0700); }},
        // A new file of the run's user could not be given the file's owner.
        Layout{"owner_not_the_runs",
               [](SmallRun& f, std::string&, EnvVars&) {
                 if (::geteuid() != 0) GTEST_SKIP() << "needs a file of another owner";
                 for (const std::string& p : {f.lines, f.spare, f.control}) EXPECT_EQ(::chmod(p.c_str(), 0666), 0);
                 EXPECT_EQ(::chmod(f.dir.path().c_str(), 0777), 0);
               },
               false, true},
        // An ACL grants what the mode bits do not show; a new file would lose it.
        Layout{"access_acl",
               [](SmallRun& f, std::string&, EnvVars&) {
                 if (!addAcl(f.control)) GTEST_SKIP() << "no ACLs on this file system";
               },
               false, false,
               [](const SmallRun& f) {
                 EXPECT_GT(::getxattr(f.control.c_str(), "system.posix_acl_access", nullptr, 0), 0);
               }},
        // A directory whose default ACL a new file would take: it would grant
        // what the old file did not.
        Layout{"directory_default_acl",
               [](SmallRun& f, std::string&, EnvVars&) {
                 if (!addAcl(f.dir.path(), "system.posix_acl_default")) GTEST_SKIP() << "no ACLs on this file system";
               },
               false, false,
               [](const SmallRun& f) {
                 EXPECT_LT(::getxattr(f.control.c_str(), "system.posix_acl_access", nullptr, 0), 0);
               }}),
    [](const auto& c) { return std::string(c.param.name); });

// What a SIGKILL left of an earlier process with the run's own number
// keeps no run from a new file, and stays as it was.
TEST(ControlReplacementLeftoverTest, ALeftoverUnderTheRunsNumberIsPassedBy) {
  SmallRun f;
  const std::string before = readFile(f.control);
  const std::uint64_t oldInode = statusOf(f.control).inode;
  const std::string leftover = "a leftover of a killed run";
  const std::string program = varnelPath();
  const std::string dir = f.dir.path();
  const RunResult r = runInChild([&] {
    if (::chdir(dir.c_str()) != 0) ::_exit(125);
    const std::string name = ".fort.93.varnel-new." + std::to_string(::getpid());
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::write(fd, leftover.data(), leftover.size()) != static_cast<ssize_t>(leftover.size())) ::_exit(125);
    ::close(fd);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(126);
  });
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(readFile(f.control), rewrittenControl(before, 29, -7));
  EXPECT_NE(statusOf(f.control).inode, oldInode) << "written in place";
  const std::vector<std::string> names = f.dir.entries();
  const auto left = std::find_if(names.begin(), names.end(),
                                 [](const std::string& n) { return n.rfind(".fort.93.varnel-new.", 0) == 0; });
  ASSERT_NE(left, names.end());
  EXPECT_EQ(readFile(f.dir.file(*left)), leftover);
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.rfind(".fort.93.varnel-new.", 0) == 0; }),
            1);
}

}  // namespace
}  // namespace varnel::testing
