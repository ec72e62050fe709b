/*
 * Turns floats and doubles into text and back, with NaNs handled apart from other values. Printing
 * decides on the bit pattern and leaves everything but NaNs to std::to_chars; reading goes through
 * strtod or strtof, and signalling NaNs have a reader of their own that builds the bits. The
 * public overloads only pair each real type with the unsigned integer of its width, which the
 * templates need for std::bit_cast.
 */
#include "lib/value_text.h"

#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace varnel::toolkit {
namespace {

template <typename Real, typename Bits>
std::string exactDecimalOf(Real value) {
  constexpr int kMantissaBits = std::numeric_limits<Real>::digits - 1;
  constexpr Bits kQuietBit = Bits{1} << (kMantissaBits - 1);
  constexpr Bits kSignBit = Bits{1} << (8 * sizeof(Bits) - 1);
  // All ones but the sign, less the mantissa: for float 0x7FFFFFFF without 0x007FFFFF, which
  // leaves 0x7F800000.
  const Bits exponentBits = (~Bits{0} >> 1) & ~((Bits{1} << kMantissaBits) - 1);
  const auto bits = std::bit_cast<Bits>(value);
  const Bits mantissa = bits & ((Bits{1} << kMantissaBits) - 1);
  // Decided on the bits: no floating-point operation, so no mode can change it.
  if ((bits & exponentBits) == exponentBits && mantissa != 0) {
    const bool quiet = (mantissa & kQuietBit) != 0;
    const Bits payload = mantissa & (kQuietBit - 1);
    std::string s = (bits & kSignBit) != 0 ? "-" : "";
    s += quiet ? "nan" : "snan";
    // A signalling NaN has a nonzero payload here, since a mantissa of zero would be infinity. As
    // floats, 0x7FC00000 gives "nan", 0x7FC00001 "nan(0x1)" and 0xFF800001 "-snan(0x1)".
    if (!quiet || payload != 0) {
      char hex[32];
      auto r = std::to_chars(hex, hex + sizeof hex, payload, 16);
      s += "(0x" + std::string(hex, r.ptr) + ")";
    }
    return s;
  }
  char text[64];
  auto r = std::to_chars(text, text + sizeof text, value);
  return std::string(text, r.ptr);
}

template <typename Real, typename Bits>
std::optional<Real> parseSignallingNan(std::string_view text) {
  constexpr int kMantissaBits = std::numeric_limits<Real>::digits - 1;
  constexpr Bits kQuietBit = Bits{1} << (kMantissaBits - 1);
  constexpr Bits kSignBit = Bits{1} << (8 * sizeof(Bits) - 1);
  const Bits exponentBits = (~Bits{0} >> 1) & ~((Bits{1} << kMantissaBits) - 1);
  Bits bits = exponentBits;
  if (!text.empty() && text[0] == '-') {
    bits |= kSignBit;
    text.remove_prefix(1);
  }
  constexpr std::string_view kOpen = "snan(0x";
  if (text.size() <= kOpen.size() + 1 || text.substr(0, kOpen.size()) != kOpen || text.back() != ')')
    return std::nullopt;
  const std::string_view hex = text.substr(kOpen.size(), text.size() - kOpen.size() - 1);
  Bits payload = 0;
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), payload, 16);
  // Payload 0 would make the pattern an infinity, and one from kQuietBit up would set the quiet
  // bit or spill into the exponent: for float, 0x3fffff is the largest taken.
  if (ec != std::errc{} || end != hex.data() + hex.size() || payload == 0 || payload >= kQuietBit)
    return std::nullopt;
  return std::bit_cast<Real>(bits | payload);
}

// strtod and strtof skip leading blanks and accept partial text; neither is
// wanted here.
template <typename Real>
ParseResult parseRealOf(std::string_view text, Real& value) {
  // The copy supplies the terminating NUL that strtod needs and a string_view need not have.
  const std::string s(text);
  // Empty text needs its own test: strtod would consume nothing, and the end check below would
  // pass it as 0.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return ParseResult::Malformed;
  char* end = nullptr;
  errno = 0;
  if constexpr (sizeof(Real) == sizeof(float)) value = std::strtof(s.c_str(), &end);
  else value = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return ParseResult::Malformed;
  // ERANGE may also report underflow, so only an infinite result counts as overflow; a spelled-out
  // "inf" leaves errno at 0 and is Ok.
  if (errno == ERANGE && std::isinf(value)) return ParseResult::OutOfRange;
  return ParseResult::Ok;
}

}  // namespace

ParseResult parseReal(std::string_view text, float& value) { return parseRealOf(text, value); }
ParseResult parseReal(std::string_view text, double& value) { return parseRealOf(text, value); }

std::string exactDecimal(float value) { return exactDecimalOf<float, std::uint32_t>(value); }
std::string exactDecimal(double value) { return exactDecimalOf<double, std::uint64_t>(value); }

std::optional<float> parseSignallingNanFloat(std::string_view text) {
  return parseSignallingNan<float, std::uint32_t>(text);
}
std::optional<double> parseSignallingNanDouble(std::string_view text) {
  return parseSignallingNan<double, std::uint64_t>(text);
}

}  // namespace varnel::toolkit
