// A window judged again after its run, in a process of its own: the judge
// reads the whole line file, and a runner that judged in its own loop would
// leave its other slots idle meanwhile. The verdict comes back through a
// pipe once the process has ended.
#pragma once

#include <sys/types.h>

#include <string>

#include "lib/window_plan.h"
#include "lib/window_state.h"

namespace varnel::toolkit {

struct PendingJudgement {
  pid_t pid = -1;  // -1: no process could be started, judge in place
  int fd = -1;     // the pipe's read end
};

// Forks a judge of the window, which holds `lockFd` (the caller's window
// lock) through its copy of the descriptor until it ends.
PendingJudgement startJudgement(const std::string& planDirectory, const WindowPlan& plan,
                                const PlannedWindow& window, int lockFd);

// The verdict of a judge that has ended; judged here when it gave none.
WindowState finishJudgement(PendingJudgement& judgement, const std::string& planDirectory, const WindowPlan& plan,
                            const PlannedWindow& window, int lockFd);

}  // namespace varnel::toolkit
