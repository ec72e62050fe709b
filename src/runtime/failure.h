// The one way the run fails and the one way it ends.
#pragma once

#include <span>
#include <string_view>

#include "runtime/messages.h"
#include "runtime/text_buffer.h"

namespace varnel {

inline constexpr std::size_t kDiagnosticLimit = 16384;

// Writes the diagnostic of message `number` for `unit` and `fileName` to
// the diagnostic stream (runtime/error_stream.h) (after the system's text for systemError when it is not 0),
// closes every unit (runtime/open_units.h) and exits with the message's
// status.
[[noreturn]] void reportFailure(Message number, int unit, std::string_view fileName, int systemError);

// The same for a message that names more than one unit: `units` fill its
// "%d"s in order, the failing unit last.
[[noreturn]] void reportFailure(Message number, std::span<const int> units, std::string_view fileName,
                                int systemError);

// The same for a message with a hint: `hintNames` fill its "%1", "%2", ...
[[noreturn]] void reportFailure(Message number, int unit, std::string_view fileName, int systemError,
                                std::span<const std::string_view> hintNames);
[[noreturn]] void reportFailure(Message number, std::span<const int> units, std::string_view fileName,
                                int systemError, std::span<const std::string_view> hintNames);

// The status of a run refused for a setting it cannot start with.
inline constexpr int kUsageStatus = 2;

// Writes "<tag>: text" as one line to the diagnostic stream and exits with
// kUsageStatus, before any unit is connected: a setting of the environment
// that the run cannot take, which no message number describes.
[[noreturn]] void reportUsageError(std::string_view text);

// The same for a command line the run does not take, answered as --help
// is, before anything of the run: on standard error alone (FORT0's file
// would be a file the run opens), with no unit to close.
[[noreturn]] void reportArgumentError(std::string_view text);

// Closes every unit and exits with `status`; a failure while closing is
// reported instead, and its status is the run's.
[[noreturn]] void endRun(int status);


// The exit status of a message number. The system keeps only the low eight
// bits, so a number that is a multiple of 256 would read as success.
int exitStatusFor(int number);

// The diagnostic line "<tag>: severe (N): text\n" alone, its template filled
// in. Async-signal-safe and needs no memory.
void appendDiagnosticLine(TextBuffer& out, const DiagnosticMessage& message, std::span<const int> units,
                          std::string_view fileName);

// The diagnostic line "<tag>: severe (N): text\n" and, for severity error or
// severe, the traceback. Async-signal-safe; the signal handlers use it too.
void buildDiagnostic(TextBuffer& out, const DiagnosticMessage& message, int unit,
                     std::string_view fileName, int skipFrames);
void buildDiagnostic(TextBuffer& out, const DiagnosticMessage& message, std::span<const int> units,
                     std::string_view fileName, int skipFrames);

// Blocks SIGPIPE for the rest of the process, so that a diagnostic written to
// a standard error whose reader has gone fails quietly and the run still ends
// with its own status. Only for the way out: console lines written after it
// would no longer end the run at a closed pipe. Async-signal-safe.
void shieldDiagnosticsFromBrokenPipe();

inline constexpr std::string_view kDiagnosticTag = "varnel";

}  // namespace varnel
