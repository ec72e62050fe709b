/*
 * Compares standard output and standard error, by device and inode, with the manifest, the list
 * and the files of each window, and throws at the first match. Streams that could not be such a
 * file are dropped first, and the stat of every window file is skipped when no remaining stream
 * shares a file system with the plan directory or the list.
 */
#include "lib/plan_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "lib/command_errors.h"

namespace varnel::toolkit {

namespace {

struct Stream {
  int fd;
  const char* name;
  struct stat st;
};

}  // namespace

void refuseStreamsIntoPlan(const std::string& planDirectory, const WindowPlan& plan) {
  std::vector<Stream> streams;
  for (const auto& [fd, name] : {std::pair{1, "standard output"}, std::pair{2, "standard error"}}) {
    Stream s{fd, name, {}};
    // A terminal, a pipe or a socket is none of a plan's files.
    if (::fstat(fd, &s.st) == 0 && (S_ISREG(s.st.st_mode) || S_ISBLK(s.st.st_mode))) streams.push_back(s);
  }
  if (streams.empty()) return;
  struct stat planSt {}, listSt {};
  const bool planKnown = ::stat(planDirectory.c_str(), &planSt) == 0;
  const bool listKnown = ::stat(plan.list.c_str(), &listSt) == 0;
  // Every window's files lie on the plan directory's file system: a stream
  // on another one is spared a stat of each.
  bool near = false;
  // A plan directory that cannot be statted counts as near, so the full check still runs.
  for (const Stream& s : streams)
    near = near || !planKnown || s.st.st_dev == planSt.st_dev || (listKnown && s.st.st_dev == listSt.st_dev);
  if (!near) return;

  const auto refuse = [&](const Stream& s, const std::string& path) {
    if (s.fd == 2) {
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      // When open returned 2 itself, standard error was closed and is now /dev/null; closing it
      // would undo that.
      if (null >= 0 && null != 2) {
        ::dup2(null, 2);
        ::close(null);
      }
    }
    throw DataError(s.name, -1,
                    "is " + path + ", a file of the plan: what the command prints would land in it; nothing done");
  };
  const auto check = [&](const std::string& path) {
    struct stat st {};
    // A path that cannot be statted, such as a file not yet written, matches no stream.
    if (::stat(path.c_str(), &st) != 0) return;
    for (const Stream& s : streams)
      if (s.st.st_dev == st.st_dev && s.st.st_ino == st.st_ino) refuse(s, path);
  };
  check(planDirectory + "/" + kPlanFileName);
  check(plan.list);
  for (const PlannedWindow& w : plan.windows) {
    const std::string d = planDirectory + "/" + w.directory + "/";
    for (const char* name : {"fort.12", "fort.93", "fort.14", kWindowLockName}) check(d + name);
  }
}

}  // namespace varnel::toolkit
