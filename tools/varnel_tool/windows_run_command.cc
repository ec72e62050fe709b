// varnel-tool windows run.

#include "varnel_tool/windows_command.h"

namespace varnel::commands {

void addWindowsRun(CLI::App& windows, int& status) {
  (void)windows;
  (void)status;
}

}  // namespace varnel::commands
