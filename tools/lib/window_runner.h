// Runs `varnel` in the windows of a plan that are not complete, several at
// once, each under its window lock, and reconciles a window a stopped run
// left before it runs it again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varnel::toolkit {

struct RunRequest {
  std::string planDirectory;
  int jobs = 0;                      // 0: the cores this process may use
  std::optional<std::int64_t> task;  // one window alone (a job array's task)
  bool progress = true;              // the progress line, when stderr is a terminal
};

// Returns the exit status of `windows run`: 0 every window (or the task's)
// complete, 1 a window failed, 6 none failed but some were busy, 128 + the
// signal when one stopped the runner.
int runWindows(const RunRequest& request);

}  // namespace varnel::toolkit
