// A single progress line on standard error for long conversions, shown only
// on a terminal and erased before any other line reaches the screen, so the
// console lines and diagnostics stay exactly as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace varnel {

struct ProgressLine {
  bool enabled = false;
  bool totalAsked = false;
  timespec start{};
  double lastShown = 0;    // seconds since start at the last update
  std::int64_t total = 0;  // lines the conversion will take; 0 while unknown
};

// The one rule of varnel and varnel-tool for a progress line: standard error
// is a terminal and VARNEL_NO_PROGRESS is unset, empty or "0".
bool progressLineWanted();

// Enabled as progressLineWanted() says.
void startProgress(ProgressLine& p);

// True once, when the line is about to show for the first time: the caller
// may then set p.total. Conversions shorter than a second never ask, so they
// pay nothing for the total.
bool progressWantsTotal(ProgressLine& p);

// Cheap to call often: shows or refreshes the line once a second has passed.
void tickProgress(ProgressLine& p, std::int64_t converted);

void endProgress(ProgressLine& p);

// Removes the line if it is shown. Async-signal-safe; called before every
// console line and every diagnostic.
void eraseProgressLine();

// The text of the line (without the leading erase): the count, and with a
// known total that is not yet passed, the total, the percentage reached and
// the time left at the rate so far. Returns the length, cut to capacity - 1.
std::size_t formatProgress(char* out, std::size_t capacity, std::int64_t converted,
                           std::int64_t total, double elapsed);

}  // namespace varnel
