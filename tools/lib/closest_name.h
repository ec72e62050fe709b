// The valid name nearest to a word that names nothing: the slip a user most
// likely made, offered with the answer to an unknown command, option or
// control item.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::toolkit {

// The name of `names` closest to `word` in edit distance, when it is close
// enough to be a slip (at most 2 edits, or a third of the name's length for
// a long one, and fewer edits than the name has letters); nullopt when none
// is. `ignoreCase` compares without regard to
// case, for the items, whose names are written in capitals.
std::optional<std::string> closestName(std::string_view word, const std::vector<std::string>& names,
                                       bool ignoreCase = false);

// "a, b and c".
std::string listedNames(const std::vector<std::string>& names);

}  // namespace varnel::toolkit
