// What the subcommands of varnel-tool share: how one is added to the
// command line, the footer every level of help ends with, and the few
// helpers of their options and their notes.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <string_view>

namespace varnel::commands {

// Adds one subcommand, its options and its work to `app`; the work leaves
// the command's exit status in `status`.
using Registration = void (*)(CLI::App& app, int& status);

inline constexpr const char* kFooter =
    "Exit status: 0 done; 1 a file stops the command or a check finds a problem; 2 usage error.";

// A subcommand of `app` whose own subcommands do the work: one of them is
// required, and its help ends with the footer.
CLI::App* addCommandGroup(CLI::App& app, const char* name, const char* description);

// A wavelength or another real as an option gives it; throws UsageError
// naming `what` when the text is no number.
double parseWavelength(std::string_view what, const std::string& text);

// After what went to standard output, so that the two streams keep their order.
void note(const std::string& text);

// Flushes standard output; throws DataError when what was printed could not
// be written (a closed stream, a full disk), so that a report no one can
// read never ends with status 0.
void finishOutput();

}  // namespace varnel::commands
