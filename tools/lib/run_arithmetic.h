// The run's arithmetic mode for the tool's own use of the run's code: the
// search and the conversion only give the run's values in it.
#pragma once

#include <xmmintrin.h>

#include "runtime/arithmetic_mode.h"
#include "tables/airshift.h"

namespace varnel::toolkit {

// The tool's printing goes back to the default mode at the end of the scope.
struct RunArithmetic {
  unsigned saved = _mm_getcsr();
  RunArithmetic() {
    setArithmeticMode();
    static const bool filled = (tabvacair(AIRSHIFT), true);
    (void)filled;
  }
  ~RunArithmetic() { _mm_setcsr(saved); }
  RunArithmetic(const RunArithmetic&) = delete;
  RunArithmetic& operator=(const RunArithmetic&) = delete;
};

}  // namespace varnel::toolkit
