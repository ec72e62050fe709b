// A signal sent to a run while one of its calls is stalled by the fault
// shim (VARNEL_FAULT_STALL_AT with VARNEL_FAULT_STALL_RELEASE): the call
// goes on only once the signal has met the run, so that a test sees what
// the run does with a signal between two calls of its own.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "support/run_harness.h"

namespace varnel::testing {

// The signal masks of `pid` as /proc shows them: its main thread's blocked
// and pending signals and those pending for the process.
struct SignalState {
  bool gone = false;  // ended (a zombie) or not there
  std::uint64_t blocked = 0, pending = 0;
};

inline SignalState signalStateOf(pid_t pid) {
  SignalState s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) {
    s.gone = true;
    return s;
  }
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::size_t at = line.find_first_not_of(" \t", colon + 1);
    if (at == std::string::npos) continue;
    const std::string key = line.substr(0, colon + 1), v = line.substr(at);
    if (key == "State:" && v[0] == 'Z') s.gone = true;
    if (key == "SigBlk:") s.blocked = std::stoull(v, nullptr, 16);
    if (key == "SigPnd:" || key == "ShdPnd:") s.pending |= std::stoull(v, nullptr, 16);
  }
  return s;
}

// Sends `signal` once the run stalls at its call (the note exists), then
// lets the call go on once the signal has met the run: taken by a handler
// (ended, or no longer pending) or waiting, blocked.
inline void signalAtStall(pid_t pid, int signal, const std::string& note, const std::string& release) {
  while (::access(note.c_str(), F_OK) != 0) ::usleep(1000);
  ::kill(pid, signal);
  const std::uint64_t bit = std::uint64_t{1} << (signal - 1);
  for (;;) {
    const SignalState s = signalStateOf(pid);
    if (s.gone || (s.blocked & bit ? (s.pending & bit) != 0 : (s.pending & bit) == 0)) break;
    ::usleep(1000);
  }
  writeFile(release, "");
}

}  // namespace varnel::testing
