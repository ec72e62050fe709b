#include "tables/tablog.h"

#include <cmath>

namespace varnel {

float TABLOG[kTablogSize + 1];

void tabpow10() {
  // The exponent is rounded to single before the power is taken: that
  // rounding, not 10^((k - 16384) / 1000) itself, decides the entries
  // (entry 9384 is 9.99998875e-08, not 1e-07).
  constexpr float kStep = 0.001f;
  for (int k = 0; k <= kTablogSize; ++k) {
    const float x = static_cast<float>(k - 16384) * kStep;
    // A double power rounded once to single is the correctly rounded value
    // for every entry.
    TABLOG[k] = static_cast<float>(std::pow(10.0, static_cast<double>(x)));
  }
}

}  // namespace varnel
