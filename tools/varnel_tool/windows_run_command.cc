// varnel-tool windows run: runs varnel in every window of a plan that is not
// complete, several at once, or one window alone as a job array's task.

#include <CLI/CLI.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "lib/window_runner.h"
#include "varnel_tool/windows_command.h"

namespace varnel::commands {

void addWindowsRun(CLI::App& windows, int& status) {
  CLI::App* cmd = windows.add_subcommand(
      "run",
      "Run varnel in every window of the plan that is not complete, N at once; resumes a plan that was "
      "stopped. Exit status: 0 every window complete; 1 a window failed; 6 none failed but some are busy "
      "(another runner holds them); 128 + the signal that stopped the runner.");
  auto request = std::make_shared<varnel::toolkit::RunRequest>();
  auto task = std::make_shared<std::int64_t>(0);
  cmd->add_option("DIR", request->planDirectory, "the plan directory")->required();
  cmd->add_option("-j,--jobs", request->jobs, "runs at once (default: the cores this process may use)")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  CLI::Option* taskOption =
      cmd->add_option("--task", *task, "window I alone, as a job array's task")->type_name("I")->check(CLI::PositiveNumber);
  cmd->callback([request, task, taskOption, &status] {
    if (taskOption->count() > 0) request->task = *task;
    status = varnel::toolkit::runWindows(*request);
  });
}

}  // namespace varnel::commands
