// A plan of many windows: the manifest `windows.plan` that `windows plan`
// writes into a plan directory, one line per window with its control
// values, what a run of it appends, and its directory. The file's text is
// read and written here and nowhere else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnel::toolkit {

inline constexpr const char* kPlanFileName = "windows.plan";
inline constexpr const char* kWindowLockName = "window.lock";
// The LINOUT of a planned window's control file. A run ends by writing
// NLINES and LINOUT negated: -1 tells a window whose run ended from one
// not yet run, also where it appends no line.
inline constexpr std::int32_t kPlannedLinout = 1;

struct PlannedWindow {
  std::int64_t number = 0;  // from 1, in the order of the wavelengths
  double WLBEG = 0;
  double WLEND = 0;
  std::int32_t IFVAC = 1;
  double RATIOLG = 0;
  std::int64_t records = 0;  // what a run of the window appends, predicted by the run's search
  std::int64_t bytes = 0;    // the same in framed bytes
  std::string directory;     // relative to the plan directory
};

struct WindowPlan {
  std::string list;  // absolute path of the source list every window reads
  std::string listFingerprint;  // of the list when planned (list_fingerprint.h); empty when not given
  double rangeBegin = 0;
  double rangeEnd = 0;
  std::vector<PlannedWindow> windows;
};

// Reads DIR/windows.plan; throws DataError naming the line of the first
// fault (version, numbering, tiling, a field that is no number).
WindowPlan readPlan(const std::string& planDirectory);

// The manifest's text; `writePlan` stores it durably in DIR (a new file
// renamed into place, then the directory synced). `*placed` turns true once
// the manifest has its name, also when the flush after that throws: from
// then on the windows it names are a plan that a runner may already run.
std::string planText(const WindowPlan& plan);
void writePlan(const std::string& planDirectory, const WindowPlan& plan, bool* placed = nullptr);

}  // namespace varnel::toolkit
