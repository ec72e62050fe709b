// A fixed-capacity text builder that never allocates and never fails, so the
// same code builds diagnostics in the run and inside signal handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varnel {

struct TextBuffer {
  char* data;
  std::size_t capacity;
  std::size_t size = 0;

  void append(std::string_view s) {
    for (char c : s) {
      if (size == capacity) return;
      data[size++] = c;
    }
  }
  void append(char c) {
    if (size < capacity) data[size++] = c;
  }
  void appendDecimal(std::int64_t v) {
    char digits[24];
    int n = 0;
    // Work on the negative side so the most negative value needs no special case.
    std::int64_t x = v < 0 ? v : -v;
    do {
      digits[n++] = static_cast<char>('0' - x % 10);
      x /= 10;
    } while (x != 0);
    if (v < 0) append('-');
    while (n > 0) append(digits[--n]);
  }
  void appendHex(std::uint64_t v, int width) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (int shift = (width - 1) * 4; shift >= 0; shift -= 4)
      append(kHex[(v >> shift) & 0xF]);
  }
  // Left-aligned in a field: cut or padded with blanks.
  void appendField(std::string_view s, std::size_t width) {
    append(s.substr(0, width));
    for (std::size_t i = s.size(); i < width; ++i) append(' ');
  }
  std::string_view view() const { return {data, size}; }
};

}  // namespace varnel
