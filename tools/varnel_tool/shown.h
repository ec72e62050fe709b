// One value as the show commands print it, as text (and CSV) and as JSON,
// and the buffer that a command prints into before it writes it out.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

namespace varnel::commands {

struct Shown {
  std::string text;
  std::string json;
};
Shown shown(std::int32_t v);
Shown shown(float v);
Shown shown(double v);

template <typename... T>
void append(fmt::memory_buffer& out, fmt::format_string<T...> format, T&&... args) {
  fmt::format_to(std::back_inserter(out), format, std::forward<T>(args)...);
}

}  // namespace varnel::commands
