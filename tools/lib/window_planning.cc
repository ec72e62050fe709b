// The windows of a plan and its directory on the disk. The many small
// files are written without a flush each and flushed together by one sync
// of their file system before the manifest is renamed into place: a crash
// before then leaves directories without a manifest, which no runner takes
// for a plan.

#include "lib/window_planning.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "formats/control_record.h"
#include "formats/packed_line.h"
#include "lib/command_errors.h"
#include "lib/control_file.h"
#include "lib/list_fingerprint.h"
#include "lib/source_list.h"
#include "runtime/file_io.h"

namespace varnel::toolkit {

namespace {

std::string systemText(int err) { return std::strerror(err); }

[[noreturn]] void fail(const std::string& path, const std::string& what, int err) {
  throw DataError(path, -1, what + ": " + systemText(err));
}

// O_EXCL makes a file that already exists an error instead of overwriting it. Nothing is flushed
// here: the syncfs in writePlanDirectory covers all the windows' files at once.
void writeNewFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) fail(path, "cannot create", errno);
  const TransferResult r = writeFully(fd, true, 0, bytes.data(), bytes.size());
  // Kept before the close, which may change errno. When both the write and the close fail, the
  // write's error is the one reported.
  const int err = r.error;
  if (::close(fd) != 0 && err == 0) fail(path, "cannot write", errno);
  if (err != 0) fail(path, "cannot write", err);
}

void syncPath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail(path, "cannot open to flush it", errno);
  // EINVAL means that the file system cannot sync this kind of descriptor, which is not taken as a
  // failure.
  const int err = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(fd);
  if (err != 0) fail(path, "cannot flush to disk", err);
}

// Trailing slashes are dropped first: "/a/plan/" gives "/a", "/plan" gives "/" and a bare "plan"
// gives ".".
std::string parentOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
}

// Results are ignored, since a window may be only half made. Unlinking fort.11 removes the link
// and leaves the list; the rmdir fails if the directory holds anything else.
void removeWindow(const std::string& d) {
  for (const char* name : {"fort.11", "fort.12", "fort.14", "fort.93", kWindowLockName})
    ::unlink((d + "/" + name).c_str());
  ::rmdir(d.c_str());
}

}  // namespace

// N must be at least 1. From 500 to 600 with N = 4 the inner edges are 525, 550 and 575; B is
// stored as given, so rounding cannot shift the end of the range.
std::vector<double> edgesByCount(double A, double B, std::int64_t N) {
  std::vector<double> e(static_cast<std::size_t>(N) + 1);
  e[0] = A;
  for (std::int64_t i = 1; i < N; ++i) e[static_cast<std::size_t>(i)] = A + (B - A) * static_cast<double>(i) / static_cast<double>(N);
  e[static_cast<std::size_t>(N)] = B;
  return e;
}

std::vector<double> edgesByWidth(double A, double B, double W) {
  std::vector<double> e{A};
  for (std::int64_t i = 1;; ++i) {
    // Multiplied out from A each time, so that rounding errors do not add up over many windows.
    // From 500 to 501 with W = 0.3 the edges are 500, 500.3, 500.6, 500.9 and 501.
    const double edge = A + static_cast<double>(i) * W;
    if (!(edge < B)) break;
    // Each edge held so far begins a window, so one more below B would begin window 1,000,001.
    // This also ends the loop for a W of zero or less, whose edges never reach B.
    if (static_cast<std::int64_t>(e.size()) >= kMostWindows) return {};
    e.push_back(edge);
  }
  // Rounding can leave an edge a hair below B. The size check keeps A, so even a very narrow range
  // still gives one window.
  if (e.size() > 1 && B - e.back() < kNarrowestLastWindow) e.pop_back();
  e.push_back(B);
  return e;
}

std::string windowDirectoryName(std::int64_t number, std::int64_t windows) {
  // The width comes from the plan's total, so all its names are equally long and sort by number:
  // window 7 of 12000 is "w00007".
  const int digits = std::max<int>(4, static_cast<int>(std::to_string(windows).size()));
  return fmt::format("w{:0{}}", number, digits);
}

WindowPlan planWindows(const std::string& list, const std::vector<double>& edges, std::int32_t IFVAC,
                       double RATIOLG) {
  WindowPlan plan;
  plan.list = list;
  plan.listFingerprint = listFingerprint(list);
  // `edges` must not be empty here, so a caller has to check for the empty result of edgesByWidth
  // first.
  plan.rangeBegin = edges.front();
  plan.rangeEnd = edges.back();
  const std::int64_t n = static_cast<std::int64_t>(edges.size()) - 1;
  plan.windows.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 1; i <= n; ++i) {
    PlannedWindow w;
    w.number = i;
    // Neighbours take the same stored edge, so one window's WLEND equals the next one's WLBEG bit
    // for bit.
    w.WLBEG = edges[static_cast<std::size_t>(i - 1)];
    w.WLEND = edges[static_cast<std::size_t>(i)];
    w.IFVAC = IFVAC;
    w.RATIOLG = RATIOLG;
    const WindowPrediction p = predictWindow(list, WindowRequest{w.WLBEG, w.WLEND, IFVAC, RATIOLG});
    if (p.outcome == WindowOutcome::RunFails)
      throw DataError(list, -1,
                      fmt::format("window {}: a run of it would stop reading record {} of the list (status {}): "
                                  "nothing written",
                                  i, p.failureRecord, p.failureStatus));
    // A window whose run would append nothing stays in the plan with 0 records, so the tiling has
    // no gap.
    w.records = p.outcome == WindowOutcome::Lines ? p.appended : 0;
    w.bytes = w.records * static_cast<std::int64_t>(kPackedRecordBytes);
    w.directory = windowDirectoryName(i, n);
    plan.windows.push_back(std::move(w));
  }
  return plan;
}

void writePlanDirectory(const std::string& directory, const WindowPlan& plan) {
  bool made = false;
  if (::mkdir(directory.c_str(), 0777) == 0)
    made = true;
  else if (errno != EEXIST)
    fail(directory, "cannot create the plan directory", errno);
  std::vector<std::string> windowsMade;
  bool placed = false;
  try {
    for (const PlannedWindow& w : plan.windows) {
      const std::string d = directory + "/" + w.directory;
      if (::mkdir(d.c_str(), 0777) != 0) fail(d, "cannot create", errno);
      // Noted before its files are made, so that a failure part way through them still cleans it
      // up. A directory that was already there fails the mkdir above and is never removed.
      windowsMade.push_back(d);
      // The link is resolved from the window's directory, which is why the list's path must be
      // absolute.
      if (::symlink(plan.list.c_str(), (d + "/fort.11").c_str()) != 0) fail(d + "/fort.11", "cannot create the link", errno);
      writeNewFile(d + "/fort.12", "");
      writeNewFile(d + "/fort.14", "");
      ControlRecord c;
      c.NLINES = 0;
      c.IFVAC = w.IFVAC;
      c.WLBEG = w.WLBEG;
      c.WLEND = w.WLEND;
      c.RATIOLG = w.RATIOLG;
      c.LINOUT = kPlannedLinout;
      writeNewFile(d + "/fort.93", controlFileBytes(c));
      writeNewFile(d + "/" + kWindowLockName, "");
    }
    // Data first: every file and directory entry made above, then the
    // manifest that points at them.
    const int dfd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) fail(directory, "cannot open to flush it", errno);
    const int err = ::syncfs(dfd) == 0 ? 0 : errno;
    ::close(dfd);
    if (err != 0) fail(directory, "cannot flush the windows to disk", err);
    writePlan(directory, plan, &placed);
    // A new directory's name is an entry in its parent, which needs its own sync. `placed` is
    // already true, so a failure here leaves the plan standing.
    if (made) {
      try {
        syncPath(parentOf(directory));
      } catch (const DataError& e) {
        throw DataError(directory, -1, std::string("the plan is written, but ") + e.what() + "; a crash may lose it");
      }
    }
  } catch (...) {
    // A manifest in place is a plan: a runner may already be in its
    // windows, and removing them would leave a manifest of missing ones.
    if (placed) throw;
    for (const std::string& d : windowsMade) removeWindow(d);
    if (made) ::rmdir(directory.c_str());
    throw;
  }
}

}  // namespace varnel::toolkit
