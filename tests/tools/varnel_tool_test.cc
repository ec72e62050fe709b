// The companion tool end to end where files and bytes are compared: control
// files written and read back bit for bit, line files decoded, and window
// predictions held against what varnel then appends. What the tool prints
// is checked against the transcripts of tests/tools/cli.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>
#include <iostream>
#include <string>
#include <vector>

#include "app/line_conversion_math.h"
#include "formats/source_line.h"
#include "lib/command_errors.h"
#include "lib/file_access.h"
#include "lib/source_generator.h"
#include "runtime/arithmetic_mode.h"
#include "support/run_fixtures.h"
#include "tables/airshift.h"

namespace varnel::testing {
namespace {

RunResult tool(const std::vector<std::string>& args) { return runTool("varnel-tool", args); }

template <typename T>
std::string bytesOf(T value) {  // the host is little-endian, as the files are
  std::string s(sizeof value, '\0');
  std::memcpy(s.data(), &value, sizeof value);
  return s;
}

template <typename T>
T valueAt(const std::string& bytes, std::size_t at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// One field of the flat JSON that `source info --json` prints.
std::string jsonField(const std::string& json, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + name + "\": (\"[^\"]*\"|[^,}\\s]+)"))) return "";
  return m[1];
}

// ---- control files ------------------------------------------------------

TEST(VarnelToolControl, SetWritesEveryBitPatternAndFullShowRebuildsIt) {
  ScratchDir dir;
  const std::string file = dir.file("control");
  const std::vector<std::string> assignments = {"NLINES=-5",
                                                "IFVAC=2",
                                                "TURBV=-0",
                                                "DECKJ[1]=1e-45",  // the smallest subnormal float
                                                "DECKJ[2]=nan(0x12)",
                                                "DECKJ[3]=snan(0x3)",  // quiet and signalling payloads
                                                "DECKJ[4]=-nan",
                                                "DECKJ[693]=-inf",
                                                "WLBEG=0x1.f4p+8",
                                                "RESOLU=nan(0x8000000001)",  // a payload above 32 bits
                                                "RATIO=-snan(0x1)",
                                                "RATIOLG=2e-6",
                                                "CUTOFF=3.4028235e38",
                                                "LINOUT=-2147483648"};
  std::vector<std::string> args = {"control", "set", file};
  args.insert(args.end(), assignments.begin(), assignments.end());
  RunResult r = tool(args);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const std::string bytes = readFile(file);
  ASSERT_EQ(bytes.size(), 2856u);
  EXPECT_EQ(valueAt<std::int32_t>(bytes, 0), 2848);
  EXPECT_EQ(valueAt<std::int32_t>(bytes, 2852), 2848);
  const std::string body = bytes.substr(4, 2848);
  EXPECT_EQ(valueAt<std::uint32_t>(body, 20), 0x80000000u);
  EXPECT_EQ(valueAt<std::uint32_t>(body, 24), 0x00000001u);
  EXPECT_EQ(valueAt<std::uint32_t>(body, 28), 0x7fc00012u);
  EXPECT_EQ(valueAt<std::uint32_t>(body, 32), 0x7f800003u);
  EXPECT_EQ(valueAt<std::uint32_t>(body, 36), 0xffc00000u);
  EXPECT_EQ(valueAt<std::uint32_t>(body, 2792), 0xff800000u);
  EXPECT_EQ(valueAt<double>(body, 2800), 500.0);
  EXPECT_EQ(valueAt<std::uint64_t>(body, 2816), 0x7ff8008000000001u);
  EXPECT_EQ(valueAt<std::uint64_t>(body, 2824), 0xfff0000000000001u);
  EXPECT_EQ(valueAt<std::int32_t>(body, 2844), INT32_MIN);

  // What --full prints is exact: fed back to set, it rebuilds the same bytes.
  r = tool({"control", "show", file, "--full"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  std::vector<std::string> again = {"control", "set", dir.file("copy")};
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) again.push_back(line);
  ASSERT_EQ(again.size(), 3u + 14u + 693u);
  r = tool(again);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(readFile(dir.file("copy")), bytes);
}

TEST(VarnelToolControl, SetChangesOnlyTheNamedItemsOfAnExistingFile) {
  ScratchDir dir;
  const std::string file = dir.file("control");
  // A longer body, a differing trailing word and a second record: all of it
  // is left as it was, down to the permission bits.
  std::string body(2900, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 37 + 11);
  const std::string before = bytesOf<std::int32_t>(2900) + body + bytesOf<std::int32_t>(2901) +
                             bytesOf<std::int32_t>(3) + "abc" + bytesOf<std::int32_t>(3);
  writeFile(file, before);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(::symlink("control", dir.file("link").c_str()), 0);

  RunResult r = tool({"control", "set", dir.file("link"), "NLINES=7", "WLEND=9.5", "DECKJ[2]=0.25"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  std::string expected = before;
  expected.replace(4, 4, bytesOf<std::int32_t>(7));
  expected.replace(4 + 28, 4, bytesOf(0.25f));
  expected.replace(4 + 2808, 8, bytesOf(9.5));
  EXPECT_EQ(readFile(file), expected);
  struct stat st {};
  ASSERT_EQ(::lstat(dir.file("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(dir.entries().size(), 2u);  // no temporary file left behind
}

// A control file of one record, built byte by byte: NLINES and WLBEG set.
std::string controlBytes(std::int32_t nlines, double wlbeg) {
  std::string body(2848, '\0');
  body.replace(0, 4, bytesOf(nlines));
  body.replace(2800, 8, bytesOf(wlbeg));
  return bytesOf<std::int32_t>(2848) + body + bytesOf<std::int32_t>(2848);
}

std::string lockedByText(const std::string& file, pid_t holder) {
  return "varnel-tool: " + file + ": locked by process " + std::to_string(holder) +
         " (a varnel run or another varnel-tool command holds the file until it ends); nothing changed\n";
}

// The tool's lock is the run's, on bytes 1 to 4: the process-owned locks of
// older programs on any of those bytes refuse it, locks beside them do not.
TEST(VarnelToolLocks, ControlSetIsRefusedByAnotherProcesssLockOnTheRunsBytes) {
  struct Case {
    const char* what;
    short type;
    off_t start, len;
    bool refused;
  };
  const Case cases[] = {
      {"a run's write lock on its control file", F_WRLCK, 1, 4, true},
      {"a run's read lock on its source list", F_RDLCK, 1, 1, true},
      {"a write lock on byte 4 alone", F_WRLCK, 4, 1, true},
      {"a read lock on the whole file", F_RDLCK, 0, 0, true},
      {"a write lock on byte 0", F_WRLCK, 0, 1, false},
      {"a write lock from byte 5 on", F_WRLCK, 5, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string file = dir.file("control");
    writeFile(file, controlBytes(5, 500.0));
    const LockHolder holder(file, c.type, c.start, c.len);
    ASSERT_GT(holder.pid, 0);
    const RunResult r = tool({"control", "set", file, "NLINES=8"});
    if (c.refused) {
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_EQ(r.err, lockedByText(file, holder.pid));
      EXPECT_EQ(readFile(file), controlBytes(5, 500.0));
    } else {
      EXPECT_EQ(r.exitStatus, 0) << r.err;
      EXPECT_EQ(readFile(file), controlBytes(8, 500.0));
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"control"});
  }
}

// The lock belongs to the open of the file, not to the process: another
// descriptor of the same file opened and closed meanwhile leaves it held,
// and a second lock of the file from this process is refused like any other.
TEST(VarnelToolLocks, ALockOutlivesTheCloseOfAnotherDescriptorOfTheFile) {
  ScratchDir dir;
  const std::string file = dir.file("control");
  writeFile(file, controlBytes(5, 500.0));
  const toolkit::LockedFile held(file);
  ASSERT_FALSE(held.missing());
  ::close(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_THROW(toolkit::LockedFile second(file), toolkit::DataError);
  EXPECT_EQ(LockHolder(file, F_WRLCK, 1, 4).pid, -1) << "the lock was dropped";
  EXPECT_EQ(LockHolder(file, F_RDLCK, 4, 1).pid, -1) << "the lock was dropped";
  EXPECT_GT(LockHolder(file, F_WRLCK, 5, 1).pid, 0) << "the lock reaches beyond byte 4";
}

// A second command is refused by the lock of a first one still at work,
// which, as a lock of an open file, names no process.
TEST(VarnelToolLocks, ACommandIsRefusedWhileAnotherCommandHoldsTheFile) {
  ScratchDir dir;
  const std::string file = dir.file("control");
  writeFile(file, controlBytes(5, 500.0));
  RunResult second;
  RunOptions o;
  o.whileRunning = [&](pid_t first) {
    bool held = false;
    for (int i = 0; i < 30000 && !held; ++i) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 1;
      fl.l_len = 4;
      held = ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type == F_WRLCK && fl.l_pid == -1;
      ::close(fd);
      if (!held) ::usleep(1000);
    }
    EXPECT_TRUE(held);
    second = tool({"control", "set", file, "NLINES=8"});
    ::kill(first, SIGKILL);
  };
  runInChild(
      [&] {
        const toolkit::LockedFile first(file);
        for (;;) ::pause();
      },
      {}, o);
  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_EQ(second.err, "varnel-tool: " + file +
                            ": locked by another process (a varnel run or another varnel-tool command holds the "
                            "file until it ends); nothing changed\n");
  EXPECT_EQ(readFile(file), controlBytes(5, 500.0));
}

// An existing empty file, as a run's files are made, is filled in place
// with the record of the assignments alone, and a record is edited in
// place; a write that could not be made whole is not begun, and a lock
// leaves the file untouched.
TEST(VarnelToolControl, SetWritesTheWholeRecordInPlaceOrNothing) {
  const std::string record = controlBytes(5, 400.0);
  struct Case {
    const char* what;
    std::string before;
    std::int64_t sizeLimit;  // RLIMIT_FSIZE, 0: none
    bool locked;
    std::string err;  // after "varnel-tool: FILE: "; empty: written
  };
  const Case cases[] = {
      {"an empty file filled", "", 0, false, ""},
      {"a record edited", record, 0, false, ""},
      {"a file size limit inside the new record", "", 1024, false,
       "the file size limit of 1024 bytes lies below the end of the write at 2856; nothing changed\n"},
      {"a file size limit between the edited items", record, 1024, false,
       "the file size limit of 1024 bytes lies below the end of the write at 2811; nothing changed\n"},
      {"an empty file locked by another process", "", 0, true, "locked by process "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string file = dir.file("control");
    writeFile(file, c.before);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(::link(file.c_str(), dir.file("other name").c_str()), 0);
    std::unique_ptr<LockHolder> holder;
    if (c.locked) holder = std::make_unique<LockHolder>(file, F_WRLCK, 1, 4);
    RunOptions o;
    o.args = {"control", "set", file, "NLINES=3", "WLBEG=500"};
    if (c.sizeLimit > 0) o.limits = {{RLIMIT_FSIZE, c.sizeLimit}};
    const RunResult r = runProgram(toolPath("varnel-tool"), dir.path(), {}, o);
    if (c.err.empty()) {
      EXPECT_EQ(r.exitStatus, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(readFile(file), controlBytes(3, 500.0));
    } else {
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_EQ(r.err.substr(0, 13 + file.size() + 2 + c.err.size()), "varnel-tool: " + file + ": " + c.err) << r.err;
      EXPECT_EQ(readFile(file), c.before);
    }
    // In place: the other name sees the same bytes, the mode is kept.
    EXPECT_EQ(readFile(dir.file("other name")), readFile(file));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"control", "other name"}));
  }
}

// An edit or a fill replaces the file whole with a copy that is its old
// self in every other way: a reader that had the old file open still reads
// the old bytes, and the new file has the old one's permission bits, owner
// and group, under the last name of a symbolic link chain.
TEST(VarnelToolControl, SetReplacesTheFileWithACopyThatKeepsWhatTheOldOneWas) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::string before;
    const char* name;  // what the command is given: "control" or a link to it
    mode_t mode;
    bool groupDirectory;  // "control" in a set-group-ID directory of another group
  };
  const Case cases[] = {
      {"a record edited", controlBytes(5, 400.0), "control", 0640, false},
      {"an empty file filled", "", "control", 0604, false},
      {"a record edited through two symbolic links", controlBytes(5, 400.0), "first link", 0600, false},
      {"a file whose group is not its directory's", controlBytes(5, 400.0), "control", 02660, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    const std::string dir = scratch.file("d");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string file = dir + "/control";
    writeFile(file, c.before);
    ASSERT_EQ(::symlink("d/control", scratch.file("second link").c_str()), 0);
    ASSERT_EQ(::symlink("second link", scratch.file("first link").c_str()), 0);
    // As root the file can belong to anybody; the copy is then given away.
    // The file of the set-group-ID directory is the command's own, in its
    // own group, where a new file would take the directory's.
    const bool given = root && !c.groupDirectory;
    const uid_t owner = given ? 65534 : ::geteuid();
    const gid_t group = given ? 65533 : ::getegid();
    ASSERT_EQ(::chown(file.c_str(), owner, group), 0);
    if (c.groupDirectory && root) {
      ASSERT_EQ(::chown(dir.c_str(), 0, 65532), 0);
      ASSERT_EQ(::chmod(dir.c_str(), 02775), 0);
    }
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    struct stat old {};
    ASSERT_EQ(::stat(file.c_str(), &old), 0);
    const int oldFd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(oldFd, 0);

    const std::string name = std::string(c.name) == "control" ? file : scratch.file(c.name);
    const RunResult r = tool({"control", "set", name, "NLINES=3", "WLBEG=500"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(file), controlBytes(3, 500.0));
    std::string kept(c.before.size() + 1, '\0');
    kept.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(oldFd, kept.data(), kept.size(), 0))));
    ::close(oldFd);
    EXPECT_EQ(kept, c.before) << "the old file was changed, not replaced";
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    EXPECT_NE(now.st_ino, old.st_ino);
    EXPECT_EQ(now.st_mode & 07777, c.mode);
    EXPECT_EQ(now.st_uid, owner);
    EXPECT_EQ(now.st_gid, group);
    for (const char* link : {"first link", "second link"}) {
      ASSERT_EQ(::lstat(scratch.file(link).c_str(), &now), 0);
      EXPECT_TRUE(S_ISLNK(now.st_mode)) << link;
    }
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"d", "first link", "second link"}));
    DIR* d = ::opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    ::closedir(d);
    EXPECT_EQ(names, std::vector<std::string>{"control"}) << "a temporary file was left";
  }
}

// An access control list granting user 65534 reading, in the kernel's
// extended-attribute form: version 2, then (tag, permissions, id) entries.
std::string readableByNobody() {
  std::string acl = bytesOf<std::uint32_t>(2);
  const struct {
    std::uint16_t tag, perm;
    std::uint32_t id;
  } entries[] = {{0x01, 6, ~0u}, {0x02, 4, 65534}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 0, ~0u}};
  for (const auto& e : entries) acl += bytesOf(e.tag) + bytesOf(e.perm) + bytesOf(e.id);
  return acl;
}

// Where a copy could not stand for the file, the file is edited in place
// instead and keeps its inode: a user who is not in the file's group could
// not give the copy that group, and an access control list (the file's, or
// the one its directory gives every new file) grants more than the bits.
TEST(VarnelToolControl, SetEditsInPlaceWhereACopyCouldNotStandForTheFile) {
  struct Case {
    const char* what;
    bool asNobody;
    const char* accessList;  // an extended attribute set first, or null
    bool onDirectory;
  };
  const Case cases[] = {
      {"a user not in the file's group", true, nullptr, false},
      {"a file with an access control list", false, "system.posix_acl_access", false},
      {"a directory that gives new files a list", false, "system.posix_acl_default", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.asNobody && ::geteuid() != 0) continue;  // needs root to act as another user
    ScratchDir scratch;
    const std::string file = scratch.file("control");
    writeFile(file, controlBytes(5, 400.0));
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
    if (c.asNobody) {
      ASSERT_EQ(::chmod(scratch.path().c_str(), 0777), 0);
      ASSERT_EQ(::chown(file.c_str(), 65534, 0), 0);  // nobody's file, root's group
    }
    if (c.accessList != nullptr) {
      const std::string acl = readableByNobody();
      const std::string on = c.onDirectory ? scratch.path() : file;
      if (::setxattr(on.c_str(), c.accessList, acl.data(), acl.size(), 0) != 0 && errno == EOPNOTSUPP) continue;
      ASSERT_EQ(::getxattr(on.c_str(), c.accessList, nullptr, 0), static_cast<ssize_t>(acl.size()));
    }
    struct stat old {};
    ASSERT_EQ(::stat(file.c_str(), &old), 0);
    const std::string program = toolPath("varnel-tool");
    // 124: the build tree is out of another user's reach (a checkout in a
    // private directory), so this case cannot be tried here.
    const RunResult r = runInChild([&] {
      if (c.asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(125);
      if (::access(program.c_str(), X_OK) != 0) ::_exit(124);
      ::execl(program.c_str(), program.c_str(), "control", "set", file.c_str(), "NLINES=3", "WLBEG=500",
              static_cast<char*>(nullptr));
      ::_exit(126);
    });
    if (c.asNobody && r.exitStatus == 124) {
      std::cout << "not tried: " << c.what << ": user 65534 cannot run " << program << "\n";
      continue;
    }
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(readFile(file), controlBytes(3, 500.0));
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, old.st_ino) << "replaced by a file that differs from it";
    EXPECT_EQ(now.st_gid, old.st_gid);
    EXPECT_EQ(now.st_mode, old.st_mode);
    EXPECT_EQ(scratch.entries(), std::vector<std::string>{"control"});
  }
}

// varnel reads the length word, the body and the trailing word of the first
// record and nothing after it; so do show and set, whatever the file's size.
TEST(VarnelToolControl, HugeFilesAreReadOnlyAsFarAsTheirFirstRecord) {
  constexpr std::int64_t kHuge = std::int64_t{100} << 30;  // sparse: holes cost nothing
  std::string body(2848, '\0');
  std::memcpy(&body[2800], "\0\0\0\0\0\0\x7f\x40", 8);  // WLBEG = 496
  struct Case {
    const char* what;
    std::string head;  // the file's first bytes; a hole follows up to kHuge
    std::string note;
  };
  const Case cases[] = {
      {"a record, then 100 GiB", bytesOf<std::int32_t>(2848) + body + bytesOf<std::int32_t>(2848),
       "offset 2856: " + std::to_string(kHuge - 2856) + " bytes follow the record"},
      {"a body of 2 GiB", bytesOf<std::int32_t>(INT32_MAX) + body,
       "body of 2147483647 bytes: varnel reads the first 2848"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string file = dir.file("control");
    writeFile(file, c.head);
    ASSERT_EQ(::truncate(file.c_str(), kHuge), 0);
    RunResult r = tool({"control", "show", file});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("\nWLBEG=496\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(file + ": " + c.note), std::string::npos) << r.err;

    r = tool({"control", "set", file, "NLINES=3", "WLEND=9.5"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    std::string expected = c.head;
    expected.replace(4, 4, bytesOf<std::int32_t>(3));
    expected.replace(4 + 2808, 8, bytesOf(9.5));
    std::string head(expected.size(), '\0');
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_EQ(::pread(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ::close(fd);
    EXPECT_EQ(head, expected);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kHuge);
    EXPECT_LT(st.st_blocks * 512, 1 << 20);  // the hole was never written
  }
}

// ---- line files ---------------------------------------------------------

const SourceLineRecord kNear300nm{11407565, 5, 5};

TEST(VarnelToolLines, ShowDecodesExactlyWhatVarnelAppended) {
  RunFiles f;
  // Codes that reach every isotope class, zero and the extreme magnitudes.
  std::vector<SourceLineRecord> tail;
  const std::int16_t codes[][2] = {{1234, -15000},   {-7, -1},       {0, 1},
                                   {-32768, -32768}, {32767, 32767}, {5, 0}};
  std::int32_t kwl = 12429222;
  for (const auto& c : codes) tail.push_back({kwl += 3, c[0], c[1]});
  tail.push_back({18420681, 1, 1});
  padSoSearchEndsOn(tail, 0);
  writeSparseList(f.list, kNear300nm, tail);
  f.writeControl(controlFor(500.0, 500.0, 0));
  RunResult run = runVarnel(f.dir);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::string file = readFile(f.lines);
  ASSERT_EQ(file.size(), 40u * 6u);

  RunResult r = tool({"lines", "show", f.lines, "--csv"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  std::vector<std::string> rows = linesOf(r.out);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0], "record,LINEPOS,FACTOR,CODE534,VALUE,TERMA,TERMB,TERMC,ZEROREAL");
  for (std::size_t n = 1; n < rows.size(); ++n) {
    SCOPED_TRACE(rows[n]);
    std::vector<std::string> fields;
    std::istringstream row(rows[n]);
    for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
    ASSERT_EQ(fields.size(), 9u);
    EXPECT_EQ(fields[0], std::to_string(n));
    const std::string body = file.substr(40 * (n - 1) + 4, 32);
    EXPECT_EQ(std::stoi(fields[1]), valueAt<std::int32_t>(body, 0));
    EXPECT_EQ(std::stoi(fields[3]), valueAt<std::int32_t>(body, 8));
    // Each real reads back to the stored bits.
    for (int item : {1, 3, 4, 5, 6, 7}) {
      const float v = std::strtof(fields[static_cast<std::size_t>(item) + 1].c_str(), nullptr);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(v),
                valueAt<std::uint32_t>(body, 4 * static_cast<std::size_t>(item)))
          << "item " << item;
    }
  }

  r = tool({"lines", "show", f.lines, "--from", "2", "--count", "2", "--json"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 14), "[\n{\"record\": 2");
  EXPECT_NE(r.out.find("\n{\"record\": 3"), std::string::npos);
  EXPECT_EQ(r.out.find("\"record\": 4"), std::string::npos);
  // The record below 1e-38 of the second line: FACTOR flushed to zero.
  EXPECT_NE(r.out.find("\"record\": 2, \"LINEPOS\": " + std::to_string(valueAt<std::int32_t>(file, 44)) +
                       ", \"FACTOR\": 0,"),
            std::string::npos)
      << r.out;
}

std::string packedRecord(std::int32_t linepos, std::int32_t code = 534) {
  std::string body = bytesOf(linepos) + bytesOf(1.5f) + bytesOf(code) + bytesOf(2.0f) + bytesOf(3e-11f) +
                     bytesOf(4e-33f) + bytesOf(5e-23f) + bytesOf(0.0f);
  return bytesOf<std::int32_t>(32) + body + bytesOf<std::int32_t>(32);
}

TEST(VarnelToolLines, ShowFromBeyondTheEndIsARangeError) {
  std::string three;
  for (int i = 1; i <= 3; ++i) three += packedRecord(i);
  const std::string header = "record,LINEPOS,FACTOR,CODE534,VALUE,TERMA,TERMB,TERMC,ZEROREAL\n";
  struct Case {
    std::string bytes;
    std::string from;
    int status;
    std::string out;
    std::string err;  // after "varnel-tool: FILE: "
  };
  const Case cases[] = {
      {three, "9223372036854775807", 1, "",
       "--from 9223372036854775807 is beyond the end of the file (3 records)"},
      // 40 times (from - 1) wraps round to offset 0.
      {three, "2305843009213693953", 1, "",
       "--from 2305843009213693953 is beyond the end of the file (3 records)"},
      {three, "5", 1, "", "--from 5 is beyond the end of the file (3 records)"},
      {three + "\x20\x00", "6", 1, "", "--from 6 is beyond the end of the file (3 records and a torn tail)"},
      {three, "4", 0, header, ""},
      {"", "1", 0, header, ""},
      {three + "\x20\x00", "4", 1, header, "offset 120: record 4 is no 40-byte line record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("--from " + c.from + " of " + std::to_string(c.bytes.size()) + " bytes");
    ScratchDir dir;
    const std::string file = dir.file("lines");
    writeFile(file, c.bytes);
    RunResult r = tool({"lines", "show", file, "--csv", "--from", c.from});
    EXPECT_EQ(r.exitStatus, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.err.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_EQ(r.err.substr(0, 13 + file.size() + 2 + c.err.size()), "varnel-tool: " + file + ": " + c.err);
  }
}

// ---- source lists -------------------------------------------------------

struct Prediction {
  std::string json;
  std::string outcome;
  std::int64_t appended = -1;
  int status = -1;  // the tool's: the status it predicts for the run
};

Prediction predict(const std::string& list, double wlbeg, double wlend, std::int32_t ifvac) {
  char beg[64], end[64];  // digits enough to give the control record's doubles exactly
  std::snprintf(beg, sizeof beg, "%.17g", wlbeg);
  std::snprintf(end, sizeof end, "%.17g", wlend);
  std::vector<std::string> args = {"source", "info", list, "--json", "--window", beg, end};
  if (ifvac != 1) args.push_back("--air");
  RunResult r = tool(args);
  Prediction p;
  p.status = r.exitStatus;
  p.json = r.out;
  p.outcome = jsonField(r.out, "outcome");
  const std::string n = jsonField(r.out, "appended");
  if (!n.empty()) p.appended = std::stoll(n);
  return p;
}

// The start record varnel reports, or "" when it printed none.
std::string reportedStart(const std::string& out) {
  std::smatch m;
  return std::regex_search(out, m, std::regex(" *(\\d+) IS FIRST LINE")) ? std::string(m[1]) : "";
}

std::vector<SourceLineRecord> kwlRun(std::int32_t from, std::int32_t to, std::int32_t step) {
  std::vector<SourceLineRecord> out;
  for (std::int32_t k = from; k <= to; k += step)
    out.push_back({k, static_cast<std::int16_t>(k % 1000), static_cast<std::int16_t>(-(k % 997) - 1)});
  return out;
}

TEST(VarnelToolSource, WindowPredictionCountsWhatVarnelAppendsOnSparseLists) {
  setArithmeticMode();
  tabvacair(AIRSHIFT);
  const std::int32_t atMax = 12429300;
  const double wlendAtMax = sourceWavelength(atMax) - 1.0;
  ASSERT_EQ(wlendAtMax + 1.0, sourceWavelength(atMax));
  std::vector<SourceLineRecord> near500 = kwlRun(kwlAtOrAbove(498.8), kwlAtOrAbove(502.2), 7);
  std::vector<SourceLineRecord> at200 = kwlRun(kwlAtOrAbove(199.5), kwlAtOrAbove(200.5), 1);
  const SourceLineRecord last{18420681, 9, 9};
  near500.push_back(last);
  at200.push_back(last);
  std::vector<SourceLineRecord> exact = {
      {atMax - 5, 1, 1}, {atMax, 2, 2}, {atMax, 3, 3}, {atMax + 1, 4, 4}, last};

  struct Case {
    const char* what;
    const std::vector<SourceLineRecord>& tail;
    const SourceLineRecord& first;
    double wlbeg, wlend;
    std::int32_t ifvac;
    const char* outcome;
    std::int64_t bytes = kFullListBytes;
  };
  const SourceLineRecord near150nm{kwlAtOrAbove(150.0), 5, 5};
  const Case cases[] = {
      {"vacuum window", near500, kNear300nm, 500.0, 501.0, 1, "\"lines\""},
      {"air window", near500, kNear300nm, 500.0, 501.0, 0, "\"lines\""},
      {"records exactly at WLMAX are appended", exact, kNear300nm, wlendAtMax - 0.5, wlendAtMax, 1,
       "\"lines\""},
      // WLMAX between 199.885 and 199.95 nm: past 199.95 nm the table's shift
      // brings air wavelengths back below WLMAX, but the run stopped before.
      {"air wavelengths fall back below WLMAX", at200, near150nm, 198.5, 198.92, 0, "\"lines\""},
      {"no line inside the window", near500, kNear300nm, 600.0, 600.0, 1, "\"lines\""},
      {"the list ends inside the window", near500, kNear300nm, 9000.0, 20000.0, 0, "\"lines\""},
      {"window above the list", near500, kNear300nm, 100.0, 200.0, 0, "\"above_list\""},
      {"window below the list", near500, kNear300nm, 20000.0, 20001.0, 1, "\"below_list\""},
      {"last record torn", near500, kNear300nm, 9000.0, 20000.0, 1, "\"run_fails\"", kFullListBytes - 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunFiles f;
    writeSparseList(f.list, c.first, c.tail, c.bytes);
    f.writeControl(controlFor(c.wlbeg, c.wlend, c.ifvac));
    const Prediction p = predict(f.list, c.wlbeg, c.wlend, c.ifvac);
    EXPECT_EQ(p.outcome, c.outcome) << p.json;
    RunResult r = runVarnel(f.dir);
    EXPECT_EQ(r.exitStatus, std::string(c.outcome) == "\"run_fails\"" ? 36 : 0) << r.err;
    EXPECT_EQ(p.status, r.exitStatus) << p.json;
    EXPECT_EQ(jsonField(p.json, "run_status"), std::to_string(r.exitStatus)) << p.json;
    EXPECT_EQ(jsonField(p.json, "append_bytes"), std::to_string(fileSize(f.lines))) << p.json;
    EXPECT_EQ(p.appended, fileSize(f.lines) / 40) << p.json;
    EXPECT_EQ(jsonField(p.json, "ISTART"), reportedStart(r.out)) << p.json;
  }

  // The air case above is one where the table form really does fall back
  // below WLMAX after the first record above it.
  const double wlmax = 198.92 + 1.0;
  std::size_t firstAbove = 0;
  while (lineWavelengths(at200[firstAbove].KWL, 0).wl <= wlmax) ++firstAbove;
  bool fallsBack = false;
  for (std::size_t i = firstAbove; i < at200.size(); ++i)
    fallsBack = fallsBack || lineWavelengths(at200[i].KWL, 0).wl <= wlmax;
  EXPECT_TRUE(fallsBack);
}

TEST(VarnelToolSource, WindowPredictionCountsWhatVarnelAppendsOnTheSharedList) {
  struct Case {
    double wlbeg, wlend;
    std::int32_t ifvac;
  };
  for (const Case& c : {Case{500.0, 501.0, 1}, Case{1000.0, 1000.5, 0}, Case{299.5, 300.25, 0}}) {
    SCOPED_TRACE(std::to_string(c.wlbeg) + " " + std::to_string(c.ifvac));
    RunFiles f;
    f.useSharedList();
    f.writeControl(controlFor(c.wlbeg, c.wlend, c.ifvac));
    const Prediction p = predict(f.list, c.wlbeg, c.wlend, c.ifvac);
    RunResult r = runVarnel(f.dir);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_GT(p.appended, 0);
    EXPECT_EQ(p.appended, fileSize(f.lines) / 40) << p.json;
    EXPECT_EQ(jsonField(p.json, "ISTART"), reportedStart(r.out)) << p.json;
    // Taken from the control file, the prediction is the same.
    RunResult fromControl = tool({"source", "info", f.list, "--json", "--control", f.control});
    EXPECT_EQ(jsonField(fromControl.out, "appended"), std::to_string(p.appended)) << fromControl.out;
  }
}

// The tool refuses the control records the run refuses, with its status.
TEST(VarnelToolSource, WindowPredictionRefusesWhatVarnelRefuses) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double wlbeg, wlend, ratiolg;
    int status;  // 0: not refused
  };
  const Case cases[] = {
      {0.0, 600.0, 2e-6, 95}, {500.0, 600.0, 0.0, 96}, {500.0, 600.0, 1e-300, 97},
      {500.0, nan, 2e-6, 99}, {nan, nan, 2e-6, 95},    {9000.0, inf, 2e-6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.wlbeg) + " " + std::to_string(c.wlend) + " " + std::to_string(c.ratiolg));
    RunFiles f;
    std::vector<SourceLineRecord> tail = kwlRun(kwlAtOrAbove(9000.0), 18420000, 5000);
    tail.push_back({18420681, 9, 9});
    writeSparseList(f.list, kNear300nm, tail);
    f.writeControl(controlFor(c.wlbeg, c.wlend, 1, c.ratiolg));
    const RunResult p = tool({"source", "info", f.list, "--json", "--control", f.control});
    const RunResult r = runVarnel(f.dir);
    EXPECT_EQ(r.exitStatus, c.status) << r.err;
    EXPECT_EQ(p.exitStatus, r.exitStatus) << p.err;
    if (c.status != 0) {
      EXPECT_EQ(jsonField(p.out, "outcome"), "\"refused\"") << p.out;
      EXPECT_EQ(jsonField(p.out, "status"), std::to_string(c.status)) << p.out;
      EXPECT_EQ(fileSize(f.lines), 0);
    } else {
      EXPECT_EQ(jsonField(p.out, "appended"), std::to_string(fileSize(f.lines) / 40)) << p.out;
      EXPECT_GT(fileSize(f.lines), 0);  // an infinite WLEND runs to the end of the list
    }
  }
}

TEST(VarnelToolSource, GenerateWritesTheListGenerateSourceWrites) {
  ScratchDir dir;
  const std::vector<std::string> options = {"--seed",          "7",        "--records", "5000",
                                            "--first-kwl",     "12000000", "--set",     "10:12000100:-3:0",
                                            "--no-zero-klogf", "--reuse"};
  std::vector<std::string> a = {"source", "generate", dir.file("a")};
  a.insert(a.end(), options.begin(), options.end());
  std::vector<std::string> b = {"--out", dir.file("b")};
  b.insert(b.end(), options.begin(), options.end());
  ASSERT_EQ(tool(a).exitStatus, 0);
  ASSERT_EQ(runTool("generate-source", b).exitStatus, 0);
  EXPECT_EQ(readFile(dir.file("a")), readFile(dir.file("b")));
  EXPECT_EQ(readFile(dir.file("a.stamp")), readFile(dir.file("b.stamp")));
  // Each recognises the other's list as current.
  a.push_back("--verbose");
  a[2] = dir.file("b");
  RunResult r = tool(a);
  EXPECT_EQ(r.out.substr(0, 5 + dir.file("b").size()), "kept " + dir.file("b")) << r.out;
}

// Only a source list is replaced without --force; whatever else the name
// holds, through a symbolic link too, is left as it was.
TEST(VarnelToolSource, GenerateReplacesASourceListAndOtherFilesOnlyWhenForced) {
  const std::vector<std::string> options = {"--records", "100", "--seed", "4"};
  ScratchDir reference;
  toolkit::SourceListOptions o;
  o.records = 100;
  o.seed = 4;
  toolkit::writeSourceList(reference.file("list"), o);
  const std::string generated = readFile(reference.file("list"));
  std::string sourceList(24, '\0');
  for (std::int32_t k = 0; k < 3; ++k) sourceList.replace(8 * static_cast<std::size_t>(k), 4, bytesOf(12000000 + k));
  struct Case {
    const char* what;
    std::string bytes;
    bool viaLink;
    bool replaced;  // without --force
  };
  const Case cases[] = {
      {"a source list", sourceList, false, true},
      {"a source list behind a symbolic link", sourceList, true, true},
      {"a line file", packedRecord(1) + packedRecord(2), false, false},
      {"a line file behind a symbolic link", packedRecord(1), true, false},
      {"a control file", controlBytes(5, 500.0), false, false},
      {"an empty file", "", false, false},
      {"a file of no known kind", "some notes\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string target = dir.file(c.viaLink ? "target" : "list");
    writeFile(target, c.bytes);
    if (c.viaLink) {
      ASSERT_EQ(::symlink("target", dir.file("list").c_str()), 0);
    }
    const std::vector<std::string> names = dir.entries();
    std::vector<std::string> args = {"source", "generate", dir.file("list")};
    args.insert(args.end(), options.begin(), options.end());
    RunResult r = tool(args);
    if (c.replaced) {
      EXPECT_EQ(r.exitStatus, 0) << r.err;
      EXPECT_EQ(readFile(target), generated);
    } else {
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_NE(r.err.find(", not a source line list: not replaced, nothing written (--force replaces it)\n"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(readFile(target), c.bytes);
      args.push_back("--force");
      r = tool(args);
      EXPECT_EQ(r.exitStatus, 0) << r.err;
      EXPECT_EQ(readFile(target), generated);
    }
    EXPECT_EQ(dir.entries(), names);  // no temporary file, the link still a link
    struct stat st {};
    ASSERT_EQ(::lstat(dir.file("list").c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), c.viaLink);
  }
}

// The list is in place, but a report that cannot be written fails the command.
TEST(VarnelToolSource, GenerateFailsWhenItsReportCannotBeWritten) {
  toolkit::SourceListOptions o;
  o.records = 10;
  ScratchDir reference;
  toolkit::writeSourceList(reference.file("list"), o);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  for (const std::string program : {"varnel-tool", "generate-source"}) {
    SCOPED_TRACE(program);
    ScratchDir dir;
    RunOptions options;
    options.args = {"--out", dir.file("list"), "--records", "10", "--verbose"};
    if (program == "varnel-tool") options.args.insert(options.args.begin(), {"source", "generate"});
    options.streams = {{1, full}};
    const RunResult r = runProgram(toolPath(program), dir.path(), {}, options);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, program + ": standard output: No space left on device\n");
    EXPECT_EQ(readFile(dir.file("list")), readFile(reference.file("list")));
  }
  ::close(full);
}

// ---- the command line ---------------------------------------------------

// Kept out of the transcripts, which would change with every release.
TEST(VarnelToolCommandLine, TheToolHasAVersion) {
  RunResult r = tool({"--version"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("varnel-tool [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;
}

}  // namespace
}  // namespace varnel::testing
