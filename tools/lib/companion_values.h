// Exact text for the reals of the binary files: every bit pattern gets a
// distinct spelling, and the finite ones read back to the same value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace varnel::toolkit
