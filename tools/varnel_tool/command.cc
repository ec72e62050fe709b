/*
 * Helpers the subcommands share: they build command groups, read real-valued options and keep the
 * two output streams in order, and what goes wrong leaves them as a UsageError or a DataError.
 */
#include "varnel_tool/command.h"

#include <fmt/format.h>

#include <cstdio>

#include "lib/command_errors.h"
#include "lib/value_text.h"

namespace varnel::commands {

using namespace varnel::toolkit;

CLI::App* addCommandGroup(CLI::App& app, const char* name, const char* description) {
  CLI::App* group = app.add_subcommand(name, description);
  group->require_subcommand(1);
  group->footer(kFooter);
  return group;
}

double parseWavelength(std::string_view what, const std::string& text) {
  double v = 0;
  // An overflow is an infinite wavelength, which the run takes as well.
  if (parseReal(text, v) == ParseResult::Malformed)
    throw UsageError(std::string(what) + ": not a number: '" + text + "'");
  return v;
}

void finishOutput() {
  // Buffered text can fail as late as the flush, while ferror still remembers a write that failed
  // earlier.
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (failed) throw DataError("standard output", -1, "cannot write what the command printed");
}

void note(const std::string& text) {
  std::fflush(stdout);
  fmt::print(stderr, "varnel-tool: note: {}\n", text);
}

}  // namespace varnel::commands
