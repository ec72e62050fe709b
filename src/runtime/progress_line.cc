/*
 * Keeps one status line on a terminal, redrawn in place while lines are converted. startProgress
 * must come first, since it decides whether the line is wanted and sets the clock that the other
 * steps measure from; tickProgress then redraws at a limited rate and endProgress removes the
 * line. The flag gShown is shared with eraseProgressLine, which the failure path calls so that a
 * report starts on a clean row.
 */
#include "runtime/progress_line.h"

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/error_stream.h"
#include "runtime/file_io.h"

namespace varnel {
namespace {

volatile sig_atomic_t gShown = 0;

double secondsSince(const timespec& start) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond part may be negative and still adds up: from 1.9 s to 3.1 s gives 2 - 0.8 =
  // 1.2.
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) * 1e-9;
}

// m:ss, or h:mm:ss from an hour on; rounded up, so that "0:00" means done.
void formatDuration(char* out, std::size_t capacity, double seconds) {
  // Rounding before the test lets 3599.2 become 3600 and print as "1:00:00", not "60:00".
  const auto s = static_cast<long long>(std::ceil(seconds));
  if (s >= 3600)
    std::snprintf(out, capacity, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(out, capacity, "%lld:%02lld", s / 60, s % 60);
}

}  // namespace

bool progressLineWanted() {
  const char* off = std::getenv("VARNEL_NO_PROGRESS");
  // Unset, empty and "0" all leave the line on.
  const bool switchedOff = off != nullptr && *off != '\0' && std::strcmp(off, "0") != 0;
  return !switchedOff && ::isatty(STDERR_FILENO) == 1;
}

void startProgress(ProgressLine& p) {
  p.enabled = progressLineWanted();
  p.totalAsked = false;
  p.lastShown = 0;
  p.total = 0;
  ::clock_gettime(CLOCK_MONOTONIC, &p.start);
}

bool progressWantsTotal(ProgressLine& p) {
  // True at most once per startProgress, and not within the first second, so a short run is never
  // asked for a total.
  if (!p.enabled || p.totalAsked || secondsSince(p.start) < 1.0) return false;
  p.totalAsked = true;
  return true;
}

std::size_t formatProgress(char* out, std::size_t capacity, std::int64_t converted,
                           std::int64_t total, double elapsed) {
  const double rate = elapsed > 0 ? static_cast<double>(converted) / elapsed : 0;
  int n = 0;
  // A total that is unknown or already passed takes the plain count instead, which avoids a
  // percentage above 100 and a negative time left. Cutting turns 9999 of 10000 into 99.9, where
  // rounding would show 100.0.
  if (total > 0 && converted <= total && rate > 0) {
    // Cut, not rounded: 100.0% only once the last line is in.
    const double percent =
        std::floor(static_cast<double>(converted) * 1000.0 / static_cast<double>(total)) / 10.0;
    char left[32];
    // With 3 of 12 million lines done in 6 s, the rate is 0.5 million a second and the 9 million
    // left give "0:18".
    formatDuration(left, sizeof left, static_cast<double>(total - converted) / rate);
    n = std::snprintf(out, capacity, "varnel: %lld of %lld lines (%.1f%%), %.2f M lines/s, %s left",
                      static_cast<long long>(converted), static_cast<long long>(total), percent,
                      rate * 1e-6, left);
  } else {
    n = std::snprintf(out, capacity, "varnel: %lld lines converted, %.2f M lines/s, %.0f s",
                      static_cast<long long>(converted), rate * 1e-6, elapsed);
  }
  if (n <= 0 || capacity == 0) return 0;
  // snprintf returns the length it wanted, so a cut line counts as capacity - 1, the characters
  // that fit before the terminator.
  return static_cast<std::size_t>(n) < capacity ? static_cast<std::size_t>(n) : capacity - 1;
}

void tickProgress(ProgressLine& p, std::int64_t converted) {
  if (!p.enabled) return;
  const double elapsed = secondsSince(p.start);
  if (elapsed < 1.0 || elapsed - p.lastShown < 0.5) return;
  p.lastShown = elapsed;
  char line[128] = "\r\033[K";
  // The length of the sequence above, which returns to column one and clears the row; the text is
  // written right behind it.
  const std::size_t erase = 4;
  const std::size_t n = formatProgress(line + erase, sizeof line - erase, converted, p.total, elapsed);
  if (n == 0) return;
  // Set before the write, so that a report interrupting it still erases the line.
  gShown = 1;
  writeDiagnosticText({line, erase + n});
}

void endProgress(ProgressLine& p) {
  eraseProgressLine();
  // Later ticks do nothing until startProgress runs again.
  p.enabled = false;
}

void eraseProgressLine() {
  if (!gShown) return;
  gShown = 0;
  writeDiagnosticText("\r\033[K");
}

}  // namespace varnel
