// varnel-tool: looks inside the binary files of varnel runs and prepares
// them. Subcommands:
//
//   control show FILE [--full] [--json]     the 15 items of the control record
//   control set FILE NAME=VALUE... [--force] create or edit a control file
//   lines show FILE [--from N] [--count K] [--csv|--json] [--control FILE | --wlbeg X --ratiolg Y]
//   lines check FILE [--control FILE [--list FILE]]  framing of every record; the count against NLINES
//   lines trim FILE --control FILE [--list FILE] [--dry-run] [--cut-bytes N]  cut the lines of a stopped run
//   source info FILE [--window WLBEG WLEND [--air] | --control FILE] [--json]
//   source check FILE                       order of the whole list
//   source generate ...                     a synthetic list (as generate-source)
//
// Exit status 0; 1 when a file stops the command or a check finds a problem;
// 2 for a usage error (one line on stderr). lines check --control: 0 equal,
// 3 more that trim cuts, 4 fewer, 5 more that it does not cut, 6 a run holds
// the files, 1 a problem; source info with a window: the run's status.
//
// Each subcommand lives in a file of its own with its options and its work;
// this file lists them and turns what they throw into the exit status.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "lib/command_errors.h"
#include "varnel_tool/command.h"
#include "varnel_tool/unknown_command.h"

#ifndef VARNEL_VERSION
#define VARNEL_VERSION "unknown"
#endif

namespace varnel::commands {
void addControlCommand(CLI::App& app, int& status);
void addLinesCommand(CLI::App& app, int& status);
void addSourceCommand(CLI::App& app, int& status);
void addWindowsCommand(CLI::App& app, int& status);
}  // namespace varnel::commands

namespace {

using namespace varnel::commands;
using varnel::toolkit::UsageError;

// In the order the help lists them.
constexpr Registration kCommands[] = {addControlCommand, addLinesCommand, addSourceCommand,
                                       addWindowsCommand};

std::string oneLine(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (char& c : s)
    if (c == '\n') c = ' ';
  return s;
}

int run(int argc, char** argv) {
  CLI::App app{"Looks inside the binary files of varnel runs and prepares them.", "varnel-tool"};
  app.set_version_flag("--version", std::string("varnel-tool ") + VARNEL_VERSION);
  app.require_subcommand(1);
  app.footer(kFooter);
  int status = 0;
  for (const Registration add : kCommands) add(app, status);

  // The subcommand words, before the parser sees them: a mistyped one is
  // named with the closest valid one, and a later error points to the help
  // of the deepest subcommand reached.
  std::string command = "varnel-tool";
  CLI::App* at = &app;
  for (int i = 1; i < argc && argv[i][0] != '-'; ++i) {
    const std::vector<CLI::App*> subs = at->get_subcommands({});
    if (subs.empty()) break;
    const std::string word = argv[i];
    const auto found = std::find_if(subs.begin(), subs.end(), [&](CLI::App* s) { return s->get_name() == word; });
    if (found == subs.end()) {
      std::vector<std::string> names;
      for (CLI::App* s : subs) names.push_back(s->get_name());
      throw UsageError(unknownCommandText(command, word, names));
    }
    at = *found;
    command += " " + word;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    fmt::print(stderr, "varnel-tool: {}; see '{} --help'\n", oneLine(e.what()), command);
    return 2;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    fmt::print(stderr, "varnel-tool: {}\n", oneLine(e.what()));
    return 2;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    fmt::print(stderr, "varnel-tool: {}\n", oneLine(e.what()));
    return 1;
  }
}
