// varnel-tool windows: a range cut into many windows, planned, run in
// parallel or as a scheduler's job array, resumed and checked.

#include "varnel_tool/windows_command.h"

#include "varnel_tool/command.h"

namespace varnel::commands {

void addWindowsCommand(CLI::App& app, int& status) {
  CLI::App* windows = addCommandGroup(app, "windows", "Plan a range as many windows, run them, check them.");
  addWindowsPlan(*windows, status);
  addWindowsRun(*windows, status);
  addWindowsCheck(*windows, status);
  addWindowsSlurm(*windows, status);
}

}  // namespace varnel::commands
