// Where one window of a plan stands, judged from its files the way
// `lines check --control` judges a line file against its control file:
// complete, not yet begun, stopped part way (what `lines trim` cuts), held
// by another run, or something no runner may touch.
#pragma once

#include <cstdint>
#include <string>

#include "lib/window_plan.h"

namespace varnel::toolkit {

enum class WindowStage {
  Complete,     // the line file holds exactly the predicted records, all counted
  NotBegun,     // NLINES 0 and an empty line file
  Interrupted,  // records past the count that trim cuts: `trimBytes` of them
  Busy,         // another runner, a run or a command holds the window
  Failed,       // anything else; `reason` says what
};

struct WindowState {
  WindowStage stage = WindowStage::Failed;
  std::int64_t countedRecords = 0;  // NLINES
  std::int64_t trimBytes = 0;       // Interrupted: what trim cuts
  std::string reason;               // Failed and Busy: one line for the summary
};

// Judges the window in `planDirectory`/`window.directory`. Takes no lock:
// a caller that means to change the window holds its window lock first and
// passes that descriptor as `windowLockFd`, so that its own lock does not
// count as another runner's. Shows no progress line, and may be called
// from several threads at once.
WindowState judgeWindow(const std::string& planDirectory, const WindowPlan& plan, const PlannedWindow& window,
                        int windowLockFd = -1);

// "complete", "not begun", "interrupted", "busy", "failed".
const char* stageName(WindowStage stage);

// Cuts the bytes past the count of an Interrupted window, through the same
// checks as `lines trim --control` (which refuse if the files changed since
// they were judged); throws DataError when it refuses.
void trimWindow(const std::string& planDirectory, const WindowPlan& plan, const PlannedWindow& window);

}  // namespace varnel::toolkit
