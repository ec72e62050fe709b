// The whole run, from the signal handlers to the rewritten control record.
#pragma once

#include <string_view>

namespace varnel {

[[noreturn]] void run();

// Ends the process with status 2 and one line naming `argument`, which is
// none that varnel takes, before any file is opened: a typo must not run
// the job.
[[noreturn]] void refuseArgument(std::string_view argument);

}  // namespace varnel
