// varnel-tool windows plan.

#include "varnel_tool/windows_command.h"

namespace varnel::commands {

void addWindowsPlan(CLI::App& windows, int& status) {
  (void)windows;
  (void)status;
}

}  // namespace varnel::commands
