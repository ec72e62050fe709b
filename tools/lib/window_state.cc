// A window's state from its files, by the same count and the same
// comparison past the count as `lines check --control`, so that a runner
// trims exactly what `lines trim --control` would cut and nothing else.

#include "lib/window_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "lib/command_errors.h"
#include "lib/control_file.h"
#include "lib/file_access.h"
#include "lib/line_count_verdict.h"
#include "lib/value_text.h"

namespace varnel::toolkit {

namespace {

struct WindowFiles {
  std::string directory, control, lines, list, lock;
};

WindowFiles filesOf(const std::string& planDirectory, const PlannedWindow& window) {
  const std::string d = planDirectory + "/" + window.directory;
  return {d, d + "/fort.93", d + "/fort.12", d + "/fort.11", d + "/" + kWindowLockName};
}

// Whether another open of the window lock holds a lock on any of its bytes;
// through the caller's own descriptor its own lock does not count.
std::optional<LockHolderInfo> windowLockHolder(const std::string& lockPath, int windowLockFd) {
  int fd = windowLockFd;
  if (fd < 0) {
    fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw DataError(lockPath, -1, "cannot open: " + std::string(std::strerror(errno)));
  }
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  const int rc = ::fcntl(fd, F_OFD_GETLK, &fl);
  if (fd != windowLockFd) ::close(fd);
  if (rc != 0 || fl.l_type == F_UNLCK) return std::nullopt;
  return LockHolderInfo{fl.l_pid > 0 ? fl.l_pid : -1};
}

WindowState failed(const std::string& reason) {
  WindowState s;
  s.stage = WindowStage::Failed;
  s.reason = reason;
  return s;
}

// The control file must still name the planned window: a control file
// edited or copied from another window makes every count meaningless.
std::string controlMismatch(const ControlRecord& r, const PlannedWindow& w, const std::string& path) {
  auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  auto differs = [&](const char* item, const std::string& held, const std::string& planned) {
    return fmt::format("{}: {} {} is not the plan's {}", path, item, held, planned);
  };
  if (!same(r.WLBEG, w.WLBEG)) return differs("WLBEG", exactDecimal(r.WLBEG), exactDecimal(w.WLBEG));
  if (!same(r.WLEND, w.WLEND)) return differs("WLEND", exactDecimal(r.WLEND), exactDecimal(w.WLEND));
  if (r.IFVAC != w.IFVAC) return differs("IFVAC", std::to_string(r.IFVAC), std::to_string(w.IFVAC));
  if (!same(r.RATIOLG, w.RATIOLG)) return differs("RATIOLG", exactDecimal(r.RATIOLG), exactDecimal(w.RATIOLG));
  return "";
}

}  // namespace

const char* stageName(WindowStage stage) {
  switch (stage) {
    case WindowStage::Complete: return "complete";
    case WindowStage::NotBegun: return "not begun";
    case WindowStage::Interrupted: return "interrupted";
    case WindowStage::Busy: return "busy";
    case WindowStage::Failed: return "failed";
  }
  return "failed";
}

WindowState judgeWindow(const std::string& planDirectory, const WindowPlan& plan, const PlannedWindow& window,
                        int windowLockFd) {
  const WindowFiles f = filesOf(planDirectory, window);
  try {
    if (const auto h = windowLockHolder(f.lock, windowLockFd)) {
      WindowState s;
      s.stage = WindowStage::Busy;
      s.reason = h->pid > 0 ? fmt::format("{}: process {} holds it", f.lock, h->pid)
                            : f.lock + ": another runner holds it";
      return s;
    }
    // The run reads its list through fort.11; a link that reaches another
    // file would make the judgement below one of the wrong lines. A window
    // that holds all its lines needs no list: one moved or removed once
    // the plan is done fails only the windows still to run or to cut.
    std::string listFault;
    struct stat planned {}, linked {};
    if (::stat(plan.list.c_str(), &planned) != 0)
      listFault = fmt::format("{}: cannot reach the plan's list: {}", plan.list, std::strerror(errno));
    else if (::stat(f.list.c_str(), &linked) != 0)
      listFault = fmt::format("{}: cannot reach the list: {}", f.list, std::strerror(errno));
    else if (planned.st_dev != linked.st_dev || planned.st_ino != linked.st_ino)
      listFault = fmt::format("{}: reaches another file than the plan's list {}", f.list, plan.list);

    const ReadOnlyFile controlFile(f.control);
    const ControlFileContent control = readControlFileHead(controlFile.fd, f.control, controlFile.size);
    const ReadOnlyFile lines(f.lines);
    if (const std::string m = controlMismatch(control.record, window, f.control); !m.empty()) return failed(m);

    const CountCheck c = checkCount(lines, controlFile, control.record, plan.list, false);
    WindowState s;
    s.countedRecords = c.n.counted;
    // LINOUT as the plan wrote it, or negated by the end of a run.
    const bool ran = control.record.LINOUT == -kPlannedLinout;
    if (!ran && control.record.LINOUT != kPlannedLinout)
      return failed(fmt::format("{}: LINOUT {} is neither the plan's {} nor {}, what a run leaves", f.control,
                                control.record.LINOUT, kPlannedLinout, -kPlannedLinout));
    if (!c.held.empty()) {
      s.stage = WindowStage::Busy;
      s.reason = f.directory + ": " + holdersText(c.held);
      return s;
    }
    if (c.status == kLinesEqual && c.n.counted == window.records && ran) {
      s.stage = WindowStage::Complete;
      return s;
    }
    if (!listFault.empty()) return failed(listFault);
    switch (c.status) {
      case kLinesEqual:
        if (c.n.counted == 0 && lines.size == 0 && !ran) {
          s.stage = WindowStage::NotBegun;
          return s;
        }
        return failed(fmt::format("{}: {}, as {} counts (NLINES){}, where the plan predicts {}", f.lines,
                                  heldText(c.n), f.control, ran ? " after a run" : "",
                                  recordsText(window.records)));
      case kLinesMore:
        // A run that stopped before its end, in a window no run had ended
        // in: the count and LINOUT are still the plan's.
        if (c.n.counted == 0 && !ran) {
          s.stage = WindowStage::Interrupted;
          s.trimBytes = c.n.tailBytes;
          return s;
        }
        return failed(fmt::format("{}: {}; {} counts {} (NLINES){}: not what a run stopped in this window leaves",
                                  f.lines, heldText(c.n), f.control, c.n.counted,
                                  ran ? " after a run" : ""));
      case kLinesUncut:
        return failed(fmt::format("{}: offset {}: beyond the count: {}: {}", f.lines, c.n.countedBytes,
                                  beyondTheCount(c.n, control.record, !c.tail->otherGrid), c.tail->what));
      case kLinesFewer:
        return failed(fmt::format("{}: {}; {} counts {} (NLINES), {} more than the file holds", f.lines,
                                  heldText(c.n), f.control, c.n.counted, c.n.counted - c.n.wholeRecords));
      default:
        return failed(fmt::format("{}: NLINES {} of {} cannot be compared: {}", f.lines, c.n.counted, f.control,
                                  c.n.why));
    }
  } catch (const DataError& e) {
    return failed(e.what());
  }
}

void trimWindow(const std::string& planDirectory, const WindowPlan& plan, const PlannedWindow& window) {
  const WindowFiles f = filesOf(planDirectory, window);
  // Only the bytes a stopped run left: a file holding just its count is
  // no interrupted window, whatever else may be wrong with it.
  if (trimPastCount(f.lines, f.control, false, plan.list, std::nullopt).nothingPast)
    throw DataError(f.lines, -1, "nothing lies past the count: the window was not interrupted; nothing cut");
}

}  // namespace varnel::toolkit
