// Plans of many windows for the tests of `varnel-tool windows`: plans made
// by the real `varnel-tool windows plan` on the shared list, varnel run in
// one of their windows, the windows' files read back, and the processes and
// locks of a runner looked at from outside.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/window_plan.h"
#include "support/run_harness.h"

namespace varnel::testing {

struct MadePlan {
  ScratchDir scratch;
  std::string path = scratch.file("plan");
  toolkit::WindowPlan plan;
  RunResult made;

  std::string window(std::size_t number, const std::string& file) const {
    return path + "/" + plan.windows.at(number - 1).directory + "/" + file;
  }
  const toolkit::PlannedWindow& planned(std::size_t number) const { return plan.windows.at(number - 1); }
};

// `windows plan` with the shared list and `args` after it; the manifest
// read back when it succeeded.
inline void makePlan(MadePlan& p, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"windows", "plan", p.path, "--list", sharedListPath()};
  all.insert(all.end(), args.begin(), args.end());
  p.made = runTool("varnel-tool", all);
  if (p.made.exitStatus == 0) p.plan = toolkit::readPlan(p.path);
}

// varnel started in window `number`, as a runner starts it (buffered).
inline RunResult runWindow(const MadePlan& p, std::size_t number, const RunOptions& options = {},
                           const EnvVars& env = {{"VARNEL_NO_PROGRESS", "1"}, {"VARNEL_BUFFER", "4M"}}) {
  return runProgram(varnelPath(), p.path + "/" + p.planned(number).directory, env, options);
}

// One line of windows.plan as the tests read it: their own reading of the
// tab-separated columns, apart from the tool's reader.
struct PlanLine {
  std::int64_t number = 0;
  std::string wlbeg, wlend;  // as written
  std::int64_t records = 0, bytes = 0;
  std::string directory;
};

inline std::vector<PlanLine> planLines(const std::string& planDir) {
  std::vector<PlanLine> out;
  std::istringstream in(readFile(planDir + "/windows.plan"));
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (n <= 4) continue;  // name and version, list, range, column header
    std::vector<std::string> f;
    std::size_t at = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', at);
      f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    EXPECT_EQ(f.size(), 8u) << line;
    if (f.size() != 8) continue;
    out.push_back({std::stoll(f[0]), f[1], f[2], std::stoll(f[5]), std::stoll(f[6]), f[7]});
  }
  return out;
}

// `windows plan` of [a, b] cut into `count` windows of the shared list;
// fails the test when the tool refuses.
inline void makePlan(const std::string& planDir, const std::string& a, const std::string& b, int count) {
  const RunResult r = runTool("varnel-tool", {"windows", "plan", planDir, "--list", sharedListPath(), "--range",
                                              a, b, "--count", std::to_string(count)});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
}

inline std::string windowDir(const std::string& planDir, const PlanLine& w) {
  return planDir + "/" + w.directory;
}

// NLINES of a window's control file, read at its literal offset.
inline std::int32_t countedLines(const std::string& controlPath) {
  const std::string bytes = readFile(controlPath);
  std::int32_t n = -1;
  if (bytes.size() >= 8) std::memcpy(&n, bytes.data() + 4, 4);
  return n;
}

inline bool windowComplete(const std::string& planDir, const PlanLine& w) {
  const std::string dir = windowDir(planDir, w);
  return countedLines(dir + "/fort.93") == w.records && fileSize(dir + "/fort.12") == w.bytes;
}

// The line and control files of every window, which an undisturbed plan
// and a resumed one must hold alike.
inline std::map<std::string, std::string> planBytes(const std::string& planDir) {
  std::map<std::string, std::string> bytes;
  for (const PlanLine& w : planLines(planDir))
    for (const char* name : {"fort.12", "fort.93", "fort.14"})
      bytes[w.directory + "/" + name] = readFile(windowDir(planDir, w) + "/" + name);
  return bytes;
}

// Whether another process holds the window's lock: this process takes it
// for a moment through a description of its own and lets it go.
inline bool windowLockFree(const std::string& lockPath) {
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  const bool free = ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
  ::close(fd);
  return free;
}

// A minute as a safety net against a holder that never ends, not a
// measurement.
inline void waitForLockFree(const std::string& lockPath) {
  for (int i = 0; i < 30000; ++i) {
    if (windowLockFree(lockPath)) return;
    ::usleep(2000);
  }
  ADD_FAILURE() << lockPath << " stays locked";
}

// The children of `pid` as /proc lists them.
inline std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
}

// The child of `runner` that runs in `directory` (a run; the runner's other
// children judge windows elsewhere or run other windows), or -1.
inline pid_t childIn(pid_t runner, const std::string& directory) {
  char want[PATH_MAX];
  if (::realpath(directory.c_str(), want) == nullptr) return -1;
  for (pid_t child : childrenOf(runner)) {
    char cwd[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(child) + "/cwd";
    const ssize_t n = ::readlink(link.c_str(), cwd, sizeof cwd - 1);
    if (n > 0 && std::string(cwd, static_cast<std::size_t>(n)) == want) return child;
  }
  return -1;
}

// The lines of a summary that name windows, e.g. "window 2 w0002: busy: ...".
inline std::vector<std::string> summaryWindowLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("window ", 0) == 0) lines.push_back(line);
  return lines;
}

inline std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace varnel::testing
