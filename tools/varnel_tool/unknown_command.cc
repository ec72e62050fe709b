/*
 * Builds the text for a command-line word that names nothing; printing it is left to the caller.
 * Each answer first looks for a close name through closestName and falls back to listing what is
 * allowed. Options are compared without their dashes and without a value after '='. A command's
 * path is shown without the program's name, except in the pointer to --help.
 */
#include "varnel_tool/unknown_command.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "lib/closest_name.h"

namespace varnel::commands {

namespace {

using varnel::toolkit::closestName;
using varnel::toolkit::listedNames;

// "lines", for "varnel-tool lines"; empty at the top.
std::string prefixOf(const std::string& command) {
  // Any other command must begin with "varnel-tool ", since that length is cut off unchecked:
  // "varnel-tool lines check" gives "lines check".
  return command == "varnel-tool" ? "" : command.substr(std::strlen("varnel-tool "));
}

// The result is a view into the caller's characters and must not outlive them.
std::string_view bare(std::string_view option) {
  while (option.starts_with('-')) option.remove_prefix(1);
  return option;
}

// The option of `options` that `word` is a slip of, the dashes left out of
// the comparison: "-conut" is as near to "--count" as "--conut" is.
std::optional<std::string> closestOption(const std::string& word, const std::vector<std::string>& options) {
  std::vector<std::string> names;
  for (const std::string& o : options) names.emplace_back(bare(o));
  // Drops a value given with '=': "--conut=3" is compared as "conut". Without an '=', find gives
  // npos and the whole word is kept.
  const std::string_view w = bare(std::string_view(word).substr(0, word.find('=')));
  // A word such as "--" or "--=3" leaves nothing to compare.
  if (w.empty()) return std::nullopt;
  const std::optional<std::string> best = closestName(w, names);
  if (!best) return std::nullopt;
  // The match is a bare name, so the option is looked up again to return it with its dashes.
  for (const std::string& o : options)
    if (bare(o) == *best) return o;
  return std::nullopt;
}

}  // namespace

std::string unknownCommandText(const std::string& command, const std::string& word,
                               const std::vector<std::string>& names) {
  const std::string prefix = prefixOf(command);
  const std::string typed = prefix.empty() ? word : prefix + " " + word;
  // The suggestion repeats the command's path, so it can be typed as it stands after the program's
  // name.
  if (const std::optional<std::string> best = closestName(word, names))
    return fmt::format("unknown command '{}'; did you mean '{}{}'? (see '{} --help')", typed,
                       prefix.empty() ? "" : prefix + " ", *best, command);
  return fmt::format("unknown command '{}': the commands{} are {} (see '{} --help')", typed,
                     prefix.empty() ? "" : " of " + prefix, listedNames(names), command);
}

std::string unknownOptionText(const std::string& command, const std::string& word,
                              const std::vector<std::string>& options) {
  const std::string name = word.substr(0, word.find('='));
  if (const std::optional<std::string> best = closestOption(word, options))
    return fmt::format("unknown option '{}'; did you mean '{}'? (see '{} --help')", name, *best, command);
  const std::string prefix = prefixOf(command);
  return fmt::format("unknown option '{}': the options{} are {} (see '{} --help')", name,
                     prefix.empty() ? "" : " of " + prefix, listedNames(options), command);
}

std::string missingCommandText(const std::string& command, const std::string& word,
                               const std::vector<std::string>& names, const std::vector<std::string>& options) {
  // Dashes do not count, so a word typed without them can also match an option. A word near none
  // is quoted in the text below.
  if (!word.empty())
    if (const std::optional<std::string> best = closestOption(word, options))
      return fmt::format("unknown option '{}'; did you mean '{}'? (see '{} --help')",
                         word.substr(0, word.find('=')), *best, command);
  const std::string prefix = prefixOf(command);
  return fmt::format("a command is required{}: the commands{} are {} (see '{} --help')",
                     word.empty() ? "" : fmt::format(" before '{}'", word), prefix.empty() ? "" : " of " + prefix,
                     listedNames(names), command);
}

}  // namespace varnel::commands
