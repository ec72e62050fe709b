/*
 * Draws a status line on standard error in place and wipes it again. startProgress sets the clock
 * that tickProgress measures from; gShown tells eraseProgressLine whether there is anything to
 * wipe.
 */
#include "io/progress_line.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "io/failure.h"

namespace varnel {
namespace {

volatile sig_atomic_t gShown = 0;

double secondsSince(const timespec& start) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) * 1e-9;
}

}  // namespace

void startProgress(ProgressLine& p) {
  const char* off = std::getenv("VARNEL_NO_PROGRESS");
  // An empty value, or one starting with 0, keeps the line on.
  p.enabled = ::isatty(STDERR_FILENO) == 1 && (off == nullptr || *off == '\0' || *off == '0');
  p.lastShown = 0;
  ::clock_gettime(CLOCK_MONOTONIC, &p.start);
}

void tickProgress(ProgressLine& p, std::int64_t converted) {
  if (!p.enabled) return;
  const double elapsed = secondsSince(p.start);
  if (elapsed < 1.0 || elapsed - p.lastShown < 0.5) return;
  p.lastShown = elapsed;
  char line[128];
  int n = std::snprintf(line, sizeof line, "\r\033[Kvarnel: %lld lines converted, %.2f M lines/s, %.0f s",
                        static_cast<long long>(converted),
                        static_cast<double>(converted) / elapsed * 1e-6, elapsed);
  if (n <= 0) return;
  // Set before the write, so a signal handler arriving in between still erases the line.
  gShown = 1;
  // snprintf returns the untruncated length, but at most 127 characters were stored.
  writeAll(STDERR_FILENO, {line, static_cast<std::size_t>(n < 128 ? n : 127)});
}

void endProgress(ProgressLine& p) {
  eraseProgressLine();
  p.enabled = false;
}

void eraseProgressLine() {
  if (!gShown) return;
  gShown = 0;
  writeAll(STDERR_FILENO, "\r\033[K");
}

}  // namespace varnel
