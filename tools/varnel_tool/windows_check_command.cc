// varnel-tool windows check.

#include "varnel_tool/windows_command.h"

namespace varnel::commands {

void addWindowsCheck(CLI::App& windows, int& status) {
  (void)windows;
  (void)status;
}

}  // namespace varnel::commands
