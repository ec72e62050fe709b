// varnel-tool windows slurm.

#include "varnel_tool/windows_command.h"

namespace varnel::commands {

void addWindowsSlurm(CLI::App& windows, int& status) {
  (void)windows;
  (void)status;
}

}  // namespace varnel::commands
