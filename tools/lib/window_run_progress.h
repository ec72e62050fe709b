// The progress line of `windows run` on a terminal: windows done of the
// plan's, lines per second of the runs this runner made, and the time left
// at that rate. Shown by the tool's rule (progressLineWanted) once the
// runner has run for a second, redrawn at most twice a second, erased
// before the summary.
#pragma once

#include <cstdint>
#include <ctime>

namespace varnel::toolkit {

struct WindowRunProgress {
  bool enabled = false;
  bool shown = false;
  timespec start{};
  timespec last{};
};

void startWindowRunProgress(WindowRunProgress& p, bool allowed);
// `linesRun`: the records of the windows this runner completed;
// `linesLeft`: those of the windows still to run.
void showWindowRunProgress(WindowRunProgress& p, std::int64_t done, std::int64_t total, std::int64_t linesRun,
                           std::int64_t linesLeft);
void eraseWindowRunProgress(WindowRunProgress& p);

}  // namespace varnel::toolkit
