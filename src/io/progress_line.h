// A single progress line on standard error for long conversions, shown only
// on a terminal and erased before any other line reaches the screen, so the
// console lines and diagnostics stay exactly as they are.
#pragma once

#include <cstdint>
#include <ctime>

namespace varnel {

struct ProgressLine {
  bool enabled = false;
  timespec start{};
  double lastShown = 0;  // seconds since start at the last update
};

// Enabled when standard error is a terminal and VARNEL_NO_PROGRESS is unset.
void startProgress(ProgressLine& p);

// Cheap to call often: shows or refreshes the line once a second has passed.
void tickProgress(ProgressLine& p, std::int64_t converted);

void endProgress(ProgressLine& p);

// Removes the line if it is shown. Async-signal-safe; called before every
// console line and every diagnostic.
void eraseProgressLine();

}  // namespace varnel
