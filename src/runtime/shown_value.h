// A value the user gave (an environment variable, an argument), shown in a
// one-line message whatever it holds.
#pragma once

#include <string>
#include <string_view>

namespace varnel {

// At most 256 bytes of it, every control character shown as '?'.
inline std::string shownOnOneLine(std::string_view value) {
  std::string shown(value.substr(0, 256));
  for (char& ch : shown)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
  return shown;
}

}  // namespace varnel
