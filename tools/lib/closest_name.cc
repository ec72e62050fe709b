/*
 * Compares a word with each candidate by Levenshtein distance, folding both to capitals when case
 * is ignored, and returns the nearest candidate in its own spelling if it is near enough.
 */
#include "lib/closest_name.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

namespace varnel::toolkit {
namespace {

std::string folded(std::string_view s, bool ignoreCase) {
  std::string out(s);
  if (ignoreCase)
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Levenshtein distance of two short words.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // One row of the table is enough: diagonal keeps the previous row's value at j - 1, which
    // row[j - 1] has already lost. CUTOF against CUTOFF ends at 1, a single insertion.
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

std::optional<std::string> closestName(std::string_view word, const std::vector<std::string>& names,
                                       bool ignoreCase) {
  const std::string w = folded(word, ignoreCase);
  const std::string* best = nullptr;
  std::size_t bestDistance = 0;
  // Only a smaller distance replaces best, so of equally near names the first listed wins.
  for (const std::string& n : names)
    if (const std::size_t d = editDistance(w, folded(n, ignoreCase)); best == nullptr || d < bestDistance)
      best = &n, bestDistance = d;
  // A one-letter name is as far from any other letter as from a word.
  if (best == nullptr || bestDistance > std::max<std::size_t>(2, best->size() / 3) || bestDistance >= best->size())
    return std::nullopt;
  // Up to 8 letters the limit is 2 edits; a 12-letter name allows 12 / 3 = 4.
  return *best;
}

std::string listedNames(const std::vector<std::string>& names) {
  std::string list;
  for (std::size_t k = 0; k < names.size(); ++k)
    list += (k == 0 ? "" : k + 1 == names.size() ? " and " : ", ") + names[k];
  return list;
}

}  // namespace varnel::toolkit
