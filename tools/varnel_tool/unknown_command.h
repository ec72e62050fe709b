// The answers to a word of the command line that names nothing: an unknown
// subcommand, an unknown option, or an option where a subcommand is due.
#pragma once

#include <string>
#include <vector>

namespace varnel::commands {

// "unknown command 'lines chek'; did you mean 'lines check'?", the closest
// name offered only when it is near enough to be a slip, else the list.
// `command` is the command line up to the word ("varnel-tool lines").
std::string unknownCommandText(const std::string& command, const std::string& word,
                               const std::vector<std::string>& names);

// "unknown option '--conut'; did you mean '--count'?", else the options of
// the command. `options` are the command's option names with their dashes.
std::string unknownOptionText(const std::string& command, const std::string& word,
                              const std::vector<std::string>& options);

// No subcommand where one is required: the word given instead (empty when
// the line ends), answered with the option it is close to, if any, else the
// subcommands.
std::string missingCommandText(const std::string& command, const std::string& word,
                               const std::vector<std::string>& names, const std::vector<std::string>& options);

}  // namespace varnel::commands
