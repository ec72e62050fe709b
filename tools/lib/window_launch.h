// Starting `varnel` in one window's directory: the program beside
// varnel-tool (else the one on PATH), the window's console files, the
// environment of a window's run, and the window lock handed down to it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace varnel::toolkit {

inline constexpr const char* kWindowOutName = "varnel.out";
inline constexpr const char* kWindowErrName = "varnel.err";

// The absolute path of the varnel to run; throws DataError when there is
// none beside this program nor on PATH.
std::string findVarnel();

// The environment of every window's run: this process's, without the
// variables that name a run's files (FORTn, FOR_PRINT: each window's files
// are its directory's), with the progress line off (the run's standard
// error is a file) and held output of 4M unless VARNEL_BUFFER is set (then
// as set, empty or 0 included).
struct RunEnvironment {
  std::vector<std::string> entries;
  std::vector<char*> pointers;  // into entries, null-terminated
};
RunEnvironment windowRunEnvironment();

// The process groups and signal actions a run starts with: the signals the
// runner takes blocked for itself are unblocked in the child, ignored ones
// stay ignored.
struct StartedRun {
  pid_t pid = -1;
  std::string reason;  // when pid is -1: why nothing was started
  // The system had no process to spare (EAGAIN): the same start may
  // succeed once another run has ended.
  bool mayRetry = false;
};

// Starts varnel with `windowDirectory` as its working directory, standard
// input /dev/null, standard output and error truncated into varnel.out and
// varnel.err there, and `lockFd` open across the exec so that the run keeps
// the window lock for as long as it lives. Each run is a process group of
// its own: a signal to the runner's group reaches the runs once, through
// the runner. A file system without room for the run's diagnostic in
// varnel.err starts nothing (pid -1), since the run would fail unexplained.
StartedRun startWindowRun(const std::string& varnel, const std::string& windowDirectory, int lockFd,
                          const RunEnvironment& environment);

// varnel.err is started with room for the run's diagnostic past its end,
// so that a file system the run fills still takes it; once the run has
// ended and its diagnostic is read, the room it did not use is given back.
void releaseDiagnosticRoom(const std::string& windowDirectory);

}  // namespace varnel::toolkit
