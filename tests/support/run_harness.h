// What end-to-end tests need to run the real binary and the tools: scratch
// directories, child processes (every test starts its children here), small
// file helpers and the shared full-size source list.
//
// Environment, set by CTest for every test:
//   VARNEL_BIN          the varnel executable
//   VARNEL_BUILD_DIR    the build directory, which holds the tool programs
//   VARNEL_SHARED_LIST  the shared full-size source list
//   VARNEL_KEEP_SCRATCH (optional, set by hand) keep scratch directories
//
// The shared list is made once per test run by the CTest test
// shared_source_list (fixture "shared_list"), as
//   generate-source --out <build>/testdata/full.list --seed 1 --reuse
// that is, the default generated list of seed 1 (sharedListOptions()):
// - 65,912,356 records, 527,298,848 bytes;
// - record 1 has KWL 11407565 (299.99958 nm), record 65,912,356 KWL 18420681
//   (9999.97827 nm); KWL never decreases and grows by 0 or 1 from one record
//   to the next, about 9.4 records per KWL value;
// - KVALUE and KLOGF uniform over the 16-bit range (all four isotope classes,
//   about 1000 records each with KVALUE 0, KLOGF 0, and -32768).
// Tests do not hard-code its records: they compute any record n with
// toolkit::generatedRecord(sharedListOptions(), n), or read it from the file
// with readSourceRecord().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/source_line.h"
#include "lib/source_generator.h"

namespace varnel::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents at
// destruction unless VARNEL_KEEP_SCRATCH is set (then its path goes to stderr).
struct ScratchDir {
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // The names in the directory, sorted, without "." and "..".
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

using EnvVars = std::vector<std::pair<std::string, std::string>>;

struct RunOptions {
  std::vector<std::string> args;
  // Names dropped from the inherited PATH and HOME (e.g. {"HOME"}).
  std::vector<std::string> unset;
  // The child is killed with SIGKILL after this long; a safety net, not a
  // measurement.
  int timeoutSeconds = 120;
  // Called in the parent once the child has started, while its output is
  // being collected. The child is reaped only after this returns, so its pid
  // stays valid (at worst a zombie) for kill() throughout.
  std::function<void(pid_t)> whileRunning;
  // Resource limits set in the child before exec, as {resource, bytes}
  // (e.g. {RLIMIT_FSIZE, 4096}); soft and hard limit alike.
  std::vector<std::pair<int, std::int64_t>> limits;
  // Standard streams set up otherwise than above: {0, 1 or 2, a descriptor of
  // the test process to put there, or -1 to start the child without it}.
  std::vector<std::pair<int, int>> streams;
  // Standard streams (1 and/or 2) put on one pseudo-terminal instead of a
  // pipe; what the child writes there is RunResult::terminal, as the
  // terminal passed it on (a newline arrives as "\r\n").
  std::vector<int> onTerminal;
  // The child starts with every signal at its default action and none
  // blocked, whatever the test process does with them; these are ignored
  // instead, as a shell starts a background job or nohup a command.
  std::vector<int> ignoredSignals;
  // Not 0: the child drops to this user and group id (and no supplementary
  // groups) before the exec, for limits root is not held to (RLIMIT_NPROC).
  unsigned user = 0;
};

struct RunResult {
  int exitStatus = -1;  // -1 when the child ended by a signal
  int termSignal = 0;   // the signal that ended it, 0 otherwise
  bool timedOut = false;
  std::string out;
  std::string err;
  std::string terminal;  // see RunOptions::onTerminal
};

// Runs `program` in `workDir` (empty: the current directory) with standard
// input from /dev/null, a clean environment holding PATH and HOME (unless
// unset or overridden) plus `env`, and both output streams captured.
// Throws std::runtime_error when the child cannot be started.
RunResult runProgram(const std::string& program, const std::string& workDir, const EnvVars& env,
                     const RunOptions& options = {});

// Runs `body` in a forked copy of the test process, for code of the run that
// ends the process (reportFailure, the signal handlers); a body that returns
// ends the child with status 0. Standard streams, limits, signals and
// whileRunning as for runProgram; the environment is the test process's with
// `env` set and options.unset removed; args and the working directory do not
// apply. Call it from the test's only thread.
RunResult runInChild(const std::function<void()>& body, const EnvVars& env = {},
                     const RunOptions& options = {});

// The binary named by VARNEL_BIN, and that binary run in the scratch directory.
std::string varnelPath();
RunResult runVarnel(const ScratchDir& dir, const EnvVars& env = {}, const RunOptions& options = {});

// A tool program of the build directory (VARNEL_BUILD_DIR), e.g. "make-control".
std::string toolPath(const std::string& name);
RunResult runTool(const std::string& name, const std::vector<std::string>& args,
                  const std::string& workDir = "");

// Holds an fcntl lock of `type` (F_RDLCK or F_WRLCK) on `len` bytes from
// `start` of `path` in a child process until destroyed: a lock of another
// process, which the run's own locks never conflict with. pid is -1 when the
// lock could not be taken.
struct LockHolder {
  pid_t pid = -1;
  LockHolder(const std::string& path, short type, off_t start, off_t len);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  int ready_ = -1;  // the child's standard output
};

// Whether process `pid` holds a lock of `type` (F_RDLCK or F_WRLCK) on the
// file `path` through one of its open files, as /proc/PID/fdinfo lists
// them. The run's locks belong to its open files, and F_GETLK names no
// process for such a lock.
bool holdsFileLock(pid_t pid, const std::string& path, short type);

// Throw std::runtime_error when the file cannot be read or written.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view bytes);
// -1 when the file does not exist.
std::int64_t fileSize(const std::string& path);

// VARNEL_SHARED_LIST, checked to exist with the full size; throws otherwise.
std::string sharedListPath();
// The options the shared list was generated with (see above). Inline, like
// the record decoding, so that test programs need no link to the toolkit.
inline toolkit::SourceListOptions sharedListOptions() {
  toolkit::SourceListOptions options;
  options.seed = 1;  // as the shared_source_list test passes it
  return options;
}

// Record n (from 1) of a source list file; throws when it is not all there.
SourceLineRecord readSourceRecord(const std::string& path, std::int64_t number);

}  // namespace varnel::testing
