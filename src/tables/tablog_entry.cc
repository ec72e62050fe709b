#include "tables/tablog.h"

#include <cmath>

namespace varnel {

float tablogEntry(int k) {
  // The exponent is rounded to single before the power is taken: that
  // rounding, not 10^((k - 16384) / 1000) itself, decides the entries
  // (entry 9384 is 9.99998875e-08, not 1e-07).
  constexpr float kStep = 0.001f;
  constexpr double kLn10 = 2.302585092994045684;
  const float x = static_cast<float>(k - 16384) * kStep;
  // Any double evaluation within about 1e-12 of 10^x, rounded once to
  // single, is the correctly rounded value for every entry: no exact power
  // lies nearer a rounding boundary. So the build machine's exp gives the
  // entries any other would.
  return static_cast<float>(std::exp(static_cast<double>(x) * kLn10));
}

}  // namespace varnel
