// The processor's floating-point mode for the whole run.
#pragma once

namespace varnel {

// Flush-to-zero, subnormal operands read as zero, round to nearest, every
// exception masked. The stored line records depend on it.
void setArithmeticMode();

}  // namespace varnel
