// What varnel's diagnostic says about a control record it refuses, for the
// commands that predict the refusal.
#pragma once

#include <string>

namespace varnel::commands {

// The subject of message `status` in the run's table.
std::string refusalText(int status);

}  // namespace varnel::commands
