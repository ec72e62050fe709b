// Values of the binary files as text, both ways. Reals print as their exact
// text: every bit pattern gets a distinct spelling, and the finite ones read
// back to the same value. Integers and reals are read whole, with no blanks
// and no trailing text.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/command_errors.h"

namespace varnel::toolkit {

// Shortest decimal that reads back to the same value (std::to_chars), "-0"
// for negative zero, "inf" and "-inf". A NaN shows its payload: "nan" (the
// default quiet NaN), "nan(0xP)" for a quiet NaN with payload P (the bits
// below the quiet bit, which is how strtod reads that spelling back), and
// "snan(0xP)" for a signalling one; "-" in front when the sign bit is set.
std::string exactDecimal(float value);
std::string exactDecimal(double value);

// The bits of "[-]snan(0xP)", which strtod cannot produce; nullopt for any
// other text, and for a payload that is zero or does not fit below the quiet
// bit (such a pattern is no signalling NaN).
std::optional<float> parseSignallingNanFloat(std::string_view text);
std::optional<double> parseSignallingNanDouble(std::string_view text);

enum class ParseResult { Ok, Malformed, OutOfRange };

// The one integer reader: decimal, an optional '-', and a '+' where
// `plusSign` allows it.
template <typename T>
ParseResult parseInteger(std::string_view text, T& value, bool plusSign = false) {
  if (plusSign && text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return ParseResult::OutOfRange;
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return ParseResult::Malformed;
  return ParseResult::Ok;
}

// An option's integer; throws UsageError "WHAT: not an integer in range: 'TEXT'".
template <typename T>
T integerOption(std::string_view what, std::string_view text) {
  T value{};
  if (parseInteger(text, value) != ParseResult::Ok)
    throw UsageError(std::string(what) + ": not an integer in range: '" + std::string(text) + "'");
  return value;
}

// strtod / strtof on the whole text, exactly rounded ("nan", "inf", "-0"
// and hexadecimal forms work). Underflow to a subnormal or zero is Ok; an
// overflow gives OutOfRange with the infinity in `value`.
ParseResult parseReal(std::string_view text, float& value);
ParseResult parseReal(std::string_view text, double& value);

}  // namespace varnel::toolkit
