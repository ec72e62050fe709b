// What varnel's diagnostic says about a control record it refuses, for the
// commands that predict the refusal.
#pragma once

#include <string>

namespace varnel::commands {

// The message of `status` from the run's table, less "control record "
// and the unit and file it names.
std::string refusalText(int status);

}  // namespace varnel::commands
