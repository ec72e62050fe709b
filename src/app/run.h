// The whole run, from the signal handlers to the rewritten control record.
#pragma once

namespace varnel {

[[noreturn]] void run();

}  // namespace varnel
