#include "runtime/arithmetic_mode.h"

#include <xmmintrin.h>

namespace varnel {

void setArithmeticMode() {
  constexpr unsigned kAllExceptionsMasked = 0x1F80;
  constexpr unsigned kDenormalsAreZero = 0x0040;
  constexpr unsigned kFlushToZero = 0x8000;
  // Rounding bits 13-14 left at zero: to nearest, ties to even.
  _mm_setcsr(kAllExceptionsMasked | kDenormalsAreZero | kFlushToZero);
}

}  // namespace varnel
