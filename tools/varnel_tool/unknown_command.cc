#include "varnel_tool/unknown_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace varnel::commands {

namespace {

// Levenshtein distance of two short words.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string unknownCommandText(const std::string& command, const std::string& word,
                               const std::vector<std::string>& names) {
  const std::string prefix = command == "varnel-tool" ? "" : command.substr(std::strlen("varnel-tool "));
  const std::string typed = prefix.empty() ? word : prefix + " " + word;
  std::string best;
  std::size_t bestDistance = SIZE_MAX;
  for (const std::string& n : names)
    if (const std::size_t d = editDistance(word, n); d < bestDistance) bestDistance = d, best = n;
  std::string list;
  for (std::size_t k = 0; k < names.size(); ++k)
    list += (k == 0 ? "" : k + 1 == names.size() ? " and " : ", ") + names[k];
  if (bestDistance <= std::max<std::size_t>(2, best.size() / 3))
    return fmt::format("unknown command '{}'; did you mean '{}{}'? (see '{} --help')", typed,
                       prefix.empty() ? "" : prefix + " ", best, command);
  return fmt::format("unknown command '{}': the commands{} are {} (see '{} --help')", typed,
                     prefix.empty() ? "" : " of " + prefix, list, command);
}

}  // namespace varnel::commands
