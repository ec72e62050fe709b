/*
 * Draws one status line on the terminal and rewrites it in place while a plan's windows run. The
 * caller's WindowRunProgress holds all the state: starting sets its clock, each show call decides
 * whether a redraw is due, and erasing clears the line. Erase before printing other text, or the
 * two mix.
 */
#include "lib/window_run_progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "lib/progress_display.h"
#include "runtime/progress_line.h"

namespace varnel::toolkit {

void startWindowRunProgress(WindowRunProgress& p, bool allowed) {
  p.enabled = allowed && progressLineWanted();
  p.shown = false;
  ::clock_gettime(CLOCK_MONOTONIC, &p.start);
  p.last = p.start;
}

void showWindowRunProgress(WindowRunProgress& p, std::int64_t done, std::int64_t total, std::int64_t linesRun,
                           std::int64_t linesLeft) {
  if (!p.enabled) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const double elapsed = secondsBetween(p.start, now);
  // As the run's own line: a plan that ends within a second shows nothing.
  if (elapsed < 1.0 || (p.shown && secondsBetween(p.last, now) < 0.5)) return;
  p.last = now;
  const double rate = elapsed > 0 ? static_cast<double>(linesRun) / elapsed : 0;
  char left[48] = "";
  // The rate stays 0 until this runner completes a window with records, and until then no time
  // left is shown.
  if (rate > 0) {
    // Rounded to the nearest second: 9,000,000 lines at 2,000,000 a second are 4.5 s, shown as
    // "0:05 left".
    const long long s = static_cast<long long>(static_cast<double>(linesLeft) / rate + 0.5);
    if (s >= 3600)
      std::snprintf(left, sizeof left, ", %lld:%02lld:%02lld left", s / 3600, s / 60 % 60, s % 60);
    else
      std::snprintf(left, sizeof left, ", %lld:%02lld left", s / 60, s % 60);
  }
  char line[256];
  const int n = std::snprintf(line, sizeof line, "\r\033[Kvarnel-tool: %lld of %lld windows, %.2f M lines/s%s",
                              static_cast<long long>(done), static_cast<long long>(total), rate * 1e-6, left);
  if (n <= 0) return;
  // snprintf returns the length it wanted, which can exceed the buffer.
  writeProgressText(line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
  p.shown = true;
}

void eraseWindowRunProgress(WindowRunProgress& p) {
  if (!p.shown) return;
  writeProgressText("\r\033[K", 4);
  p.shown = false;
}

}  // namespace varnel::toolkit
