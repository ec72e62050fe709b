// File names as the environment gives them: FORTn, FOR_PRINT and FORT0.
#pragma once

#include <cstddef>
#include <string_view>

namespace varnel {

// The longest file name a unit or the diagnostic file takes; the names are
// kept in fixed storage, which the signal handlers read.
inline constexpr std::size_t kMaxFileName = 4096;

// The value of a file-naming variable without the blanks around it.
constexpr std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace varnel
