// Bytes written down as hexadecimal, four bytes to a word: "20000000 f6010000".
// Test tables hold record bytes this way, and failures print them so.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace varnel::testing {

inline std::string hexWords(const void* data, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && i % 4 == 0) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

inline std::string hexWords(std::string_view bytes) { return hexWords(bytes.data(), bytes.size()); }

// The bytes that hexWords wrote; spaces anywhere are ignored.
inline std::string bytesFromHex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) throw std::invalid_argument("not a hexadecimal digit in " + std::string(hex));
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high << 4 | v);
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hexadecimal digits in " + std::string(hex));
  return out;
}

}  // namespace varnel::testing
