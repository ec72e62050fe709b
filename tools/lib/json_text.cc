/*
 * Builds JSON by joining text: jsonString escapes raw text, while lists and objects take values
 * that must already be JSON.
 */
#include "lib/json_text.h"

#include <cstdio>

#include "lib/value_text.h"

namespace varnel::toolkit {
namespace {

template <typename Real>
std::string jsonRealOf(Real v) {
  const std::string s = exactDecimal(v);
  // A JSON parser may read a bare -0 as an integer and lose the sign.
  if (s == "-0") return "-0.0";
  if (s.find("inf") != std::string::npos || s.find("nan") != std::string::npos) return "\"" + s + "\"";
  return s;
}

}  // namespace

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Unsigned, so that bytes from 0x80 up, negative where char is signed, are not taken for
    // control characters: UTF-8 passes through unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string jsonReal(float v) { return jsonRealOf(v); }
std::string jsonReal(double v) { return jsonRealOf(v); }

std::string jsonList(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t k = 0; k < values.size(); ++k) out += (k == 0 ? "" : ", ") + values[k];
  return out + "]";
}

std::string JsonObject::text() const {
  std::string out = "{";
  // Names go in unescaped, so they must hold no quote, backslash or control character.
  for (std::size_t k = 0; k < fields.size(); ++k)
    out += (k == 0 ? "\"" : ", \"") + fields[k].first + "\": " + fields[k].second;
  return out + "}";
}

}  // namespace varnel::toolkit
