// A one-line progress display on standard error for the long passes of
// varnel-tool: shown only on a terminal, redrawn a few times a second,
// erased when the pass ends, so that what the command prints stays clean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace varnel::toolkit {

double secondsBetween(const timespec& a, const timespec& b);

// Text of a progress line to standard error; a line that cannot be written
// is simply not shown.
void writeProgressText(const char* text, std::size_t n);

struct ProgressDisplay {
  // On when varnel would show its own progress line (progressLineWanted:
  // standard error a terminal, VARNEL_NO_PROGRESS unset, empty or "0");
  // `allowed` = false turns it off.
  ProgressDisplay(std::string label, bool allowed = true);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Cheap enough to call every few thousand records.
  void update(std::int64_t done, std::int64_t total);
  void erase();

  std::string label;
  bool enabled = false;
  bool shown = false;
  timespec last{};
};

}  // namespace varnel::toolkit
