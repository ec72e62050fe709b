/*
 * Draws one progress line on standard error and wipes it again. After the first draw, update()
 * skips calls that come within 0.2 s of the last one, and shown tells erase() and the destructor
 * whether a line is there to remove.
 */
#include "lib/progress_display.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

#include "runtime/file_io.h"
#include "runtime/progress_line.h"

namespace varnel::toolkit {

// A negative nanosecond difference borrows from the seconds: from 1.9 s to 2.1 s is 1 - 0.8 = 0.2.
double secondsBetween(const timespec& a, const timespec& b) {
  return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) * 1e-9;
}

void writeProgressText(const char* text, std::size_t n) {
  (void)writeFully(STDERR_FILENO, std::string_view(text, n));
}

ProgressDisplay::ProgressDisplay(std::string what, bool allowed) : label(std::move(what)) {
  enabled = allowed && progressLineWanted();
  ::clock_gettime(CLOCK_MONOTONIC, &last);
}

ProgressDisplay::~ProgressDisplay() { erase(); }

void ProgressDisplay::update(std::int64_t done, std::int64_t total) {
  if (!enabled) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  if (shown && secondsBetween(last, now) < 0.2) return;
  last = now;
  const double percent = total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100.0;
  char line[256];
  const int n = std::snprintf(line, sizeof line, "\r\033[K%s: %lld of %lld (%.0f%%)", label.c_str(),
                              static_cast<long long>(done), static_cast<long long>(total), percent);
  // snprintf returns the untruncated length, so with a long label n is held to the 255 characters
  // the buffer has.
  if (n > 0) writeProgressText(line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
  shown = true;
}

void ProgressDisplay::erase() {
  if (!shown) return;
  writeProgressText("\r\033[K", 4);
  shown = false;
}

}  // namespace varnel::toolkit
