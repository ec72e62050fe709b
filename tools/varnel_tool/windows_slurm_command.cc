// varnel-tool windows slurm: the batch script that runs a plan as a Slurm
// job array, one window a task, each task the runner's --task.

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "lib/command_errors.h"
#include "lib/value_text.h"
#include "lib/window_plan.h"
#include "varnel_tool/command.h"
#include "varnel_tool/windows_command.h"

namespace varnel::commands {

namespace {

using namespace varnel::toolkit;

// Slurm's own MaxArraySize when a cluster does not set it: task numbers up
// to 1000.
constexpr std::int64_t kDefaultMaxArrayTask = 1000;

// One word for bash: single quotes keep everything but a single quote.
std::string shellWord(const std::string& s) {
  const bool plain = !s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                       "0123456789/._-+=:,@%") == std::string::npos;
  if (plain) return s;
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// One word of an #SBATCH line, which sbatch splits itself: at white space
// outside double quotes, a backslash taking the next character as it is.
std::string sbatchWord(const std::string& s) {
  if (s.find_first_of(" \t\"'\\#") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// The output file's name as a pattern of the task's output: '%' starts a
// replacement there, and a name with a backslash in it gets none at all.
std::string outputPattern(const std::string& planDirectory) {
  std::string p;
  for (char c : planDirectory) p += c == '%' ? std::string("%%") : std::string(1, c);
  return p + "/slurm-%A_%a.out";
}

std::string canonicalPath(const std::string& path, const std::string& what) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr)
    throw DataError(path, -1, fmt::format("cannot find {}: {}", what, std::strerror(errno)));
  return resolved;
}

// The #SBATCH lines of the options after `--`: an option starts a line, and
// the words that follow it up to the next option are its values.
std::vector<std::string> optionLines(const std::vector<std::string>& words) {
  std::vector<std::string> lines;
  for (const std::string& w : words) {
    if (w.find_first_of("\n\r") != std::string::npos)
      throw UsageError(fmt::format("sbatch option '{}': a line break cannot stand in an #SBATCH line", w));
    if (!w.empty() && w[0] == '-' && w != "-") {
      lines.push_back(sbatchWord(w));
    } else if (lines.empty()) {
      throw UsageError(fmt::format("'{}' after --: the sbatch options start with an option (such as --time=10)", w));
    } else {
      lines.back() += " " + sbatchWord(w);
    }
  }
  return lines;
}

struct SlurmArguments {
  std::string directory;
  std::string throttle;
  std::vector<std::string> sbatchOptions;
};

int windowsSlurm(const SlurmArguments& a) {
  const std::int64_t throttle = a.throttle.empty() ? 0 : integerOption<std::int64_t>("--throttle", a.throttle);
  if (!a.throttle.empty() && throttle < 1) throw UsageError("--throttle: at least 1 task at a time");
  const std::vector<std::string> extra = optionLines(a.sbatchOptions);

  const std::string directory = canonicalPath(a.directory, "the plan directory");
  if (::access((directory + "/" + kPlanFileName).c_str(), F_OK) != 0)
    throw DataError(a.directory, -1,
                    fmt::format("not a plan: no {} in it (varnel-tool windows plan writes one)", kPlanFileName));
  const WindowPlan plan = readPlan(directory);
  const auto windows = static_cast<std::int64_t>(plan.windows.size());
  if (windows == 0) throw DataError(directory + "/" + kPlanFileName, -1, "a plan without windows");
  // Slurm cuts an #SBATCH line at its end, and takes every file name with a
  // backslash in it literally, task numbers and all.
  if (directory.find_first_of("\n\r\\") != std::string::npos)
    throw DataError(directory, -1,
                    "a line break or a backslash in the plan directory's path cannot be written in an #SBATCH line");
  const std::string tool = canonicalPath("/proc/self/exe", "varnel-tool itself");

  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "#!/bin/bash\n");
  if (throttle > 0)
    fmt::format_to(std::back_inserter(out), "#SBATCH --array=1-{}%{}\n", windows, throttle);
  else
    fmt::format_to(std::back_inserter(out), "#SBATCH --array=1-{}\n", windows);
  fmt::format_to(std::back_inserter(out), "#SBATCH --job-name=varnel-windows\n");
  fmt::format_to(std::back_inserter(out), "#SBATCH --output={}\n", sbatchWord(outputPattern(directory)));
  for (const std::string& line : extra) fmt::format_to(std::back_inserter(out), "#SBATCH {}\n", line);
  fmt::format_to(std::back_inserter(out),
                 "# Task I runs window I of the plan; a task started again finds its window complete,\n"
                 "# or busy while another still runs it.\n");
  fmt::format_to(std::back_inserter(out),
                 "exec {} windows run {} --task \"${{SLURM_ARRAY_TASK_ID:?not a task of a job array}}\"\n",
                 shellWord(tool), shellWord(directory));
  // A script cut short by a full disk or a closed stream would still be
  // submitted: it must be whole, or the command fails.
  errno = 0;
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
    throw DataError("standard output", -1,
                    fmt::format("cannot write the script: {}", errno != 0 ? std::strerror(errno) : "short write"));
  if (windows > kDefaultMaxArrayTask)
    note(fmt::format("{} windows: the cluster's MaxArraySize must be at least {} (Slurm's default, 1001, allows "
                     "tasks up to 1000)",
                     windows, windows + 1));
  return 0;
}

}  // namespace

void addWindowsSlurm(CLI::App& windows, int& status) {
  const auto a = std::make_shared<SlurmArguments>();
  CLI::App* slurm = windows.add_subcommand(
      "slurm",
      "Print a batch script that runs the plan as a Slurm job array: task I runs window I (windows run DIR "
      "--task I), its output in DIR/slurm-JOB_TASK.out. Submit it with sbatch; DIR, the list and varnel-tool "
      "must be reached by the same paths on every node, on a file system with record locks.");
  slurm->add_option("DIR", a->directory, "the plan directory")->required();
  slurm->add_option("--throttle", a->throttle, "at most K tasks at once (--array=1-N%K)")->type_name("K");
  slurm
      ->add_option("SBATCH-OPTION", a->sbatchOptions,
                   "after --: sbatch options, one #SBATCH line each (an option with its values, such as "
                   "--time=10 or -p long); a later line overrides the script's own")
      ->type_name("");
  slurm->callback([a, &status] { status = windowsSlurm(*a); });
}

}  // namespace varnel::commands
