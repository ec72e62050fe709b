// 32-bit integer arithmetic of the run with defined results everywhere:
// counters and grid positions wrap as two's complement, and a double that
// does not fit a 32-bit integer truncates to the value the SSE2 conversion
// instruction gives (the "integer indefinite", INT32_MIN).
#pragma once

#include <cstdint>

namespace varnel {

constexpr std::int32_t wrapAdd(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

constexpr std::int32_t wrapSub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

constexpr std::int32_t wrapNegateAbs(std::int32_t v) {  // -|v|, INT32_MIN stays
  return v > 0 ? -v : v;
}

constexpr std::int32_t truncToInt32(double x) {
  // The comparisons are false for NaN, which therefore takes the indefinite value too.
  if (x > -2147483649.0 && x < 2147483648.0) return static_cast<std::int32_t>(x);
  return INT32_MIN;
}

}  // namespace varnel
