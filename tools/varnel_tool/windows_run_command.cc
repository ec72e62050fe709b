// varnel-tool windows run: runs varnel in every window of a plan that is not
// complete, several at once, or one window alone as a job array's task.

#include <CLI/CLI.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "lib/command_errors.h"
#include "lib/value_text.h"
#include "lib/window_runner.h"
#include "varnel_tool/windows_command.h"

namespace varnel::commands {

namespace {

struct RunArguments {
  std::string directory, jobs, task;
};

}  // namespace

void addWindowsRun(CLI::App& windows, int& status) {
  CLI::App* cmd = windows.add_subcommand(
      "run",
      "Run varnel in every window of the plan that is not complete, N at once, each in its own directory "
      "(its console lines in varnel.out and varnel.err there); the same command resumes a plan that was "
      "stopped. Exit status: 0 every window complete; 1 a window failed; 6 none failed but some are busy "
      "(another runner or a run holds them); 128 + the signal that stopped the runner.");
  auto a = std::make_shared<RunArguments>();
  cmd->add_option("DIR", a->directory, "the plan directory")->required();
  cmd->add_option("-j,--jobs", a->jobs, "runs at once (default: the cores this process may use)")->type_name("N");
  cmd->add_option("--task", a->task, "window I alone, as a job array's task")->type_name("I");
  cmd->callback([a, &status] {
    using namespace varnel::toolkit;
    RunRequest request;
    request.planDirectory = a->directory;
    if (!a->jobs.empty()) {
      request.jobs = integerOption<int>("--jobs", a->jobs);
      if (request.jobs < 1) throw UsageError("--jobs: at least 1 run at once");
    }
    if (!a->task.empty()) {
      request.task = integerOption<std::int64_t>("--task", a->task);
      if (*request.task < 1) throw UsageError("--task: windows count from 1");
    }
    status = runWindows(request);
  });
}

}  // namespace varnel::commands
