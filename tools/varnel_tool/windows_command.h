// The `windows` subcommands, one file each; windows_command.cc adds the
// group and calls these.
#pragma once

#include <CLI/CLI.hpp>

namespace varnel::commands {

void addWindowsPlan(CLI::App& windows, int& status);
void addWindowsRun(CLI::App& windows, int& status);
void addWindowsCheck(CLI::App& windows, int& status);
void addWindowsSlurm(CLI::App& windows, int& status);

}  // namespace varnel::commands
