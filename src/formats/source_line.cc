/*
 * Turns KWL into nanometres in double arithmetic; KWL 0 gives 1 nm.
 */
#include "formats/source_line.h"

#include <cmath>

namespace varnel {

double sourceWavelength(std::int32_t KWL) {
  return std::exp(static_cast<double>(KWL) * STEPSRC);
}

}  // namespace varnel
