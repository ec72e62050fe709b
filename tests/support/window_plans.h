// Plans of many windows for the tests of `varnel-tool windows`: a plan
// made by the tool itself on the shared list, its windows' files read back,
// and the processes and locks of a runner looked at from outside.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_harness.h"

namespace varnel::testing {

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

inline void waitForLockFree(const std::string& lockPath) {
  while (!windowLockFree(lockPath)) ::usleep(2000);
}

// The children of `pid` as /proc lists them.
inline std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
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
