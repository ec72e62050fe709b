// The answer to a subcommand word that names no subcommand.
#pragma once

#include <string>
#include <vector>

namespace varnel::commands {

// "unknown command 'lines chek'; did you mean 'lines check'?", the closest
// name offered only when it is near enough to be a slip, else the list.
// `command` is the command line up to the word ("varnel-tool lines").
std::string unknownCommandText(const std::string& command, const std::string& word,
                               const std::vector<std::string>& names);

}  // namespace varnel::commands
