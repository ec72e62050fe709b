// The threads of a running child, and signals sent to one of them rather
// than to the process (which would let the kernel pick the thread).
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace varnel::testing {

// A thread of `pid` other than its main thread, or 0 when it has none now.
inline pid_t otherThreadOf(pid_t pid) {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const std::string name = task.path().filename().string();
    if (name != std::to_string(pid)) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

// Sends `sig` to thread `tid` of `pid`, which takes it as a signal of its
// own thread (si_code SI_TKILL); false when that thread is gone.
inline bool signalThread(pid_t pid, pid_t tid, int sig) {
  return ::syscall(SYS_tgkill, pid, tid, sig) == 0;
}

}  // namespace varnel::testing
