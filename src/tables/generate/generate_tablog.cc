// Writes the entries of TABLOG as C++ initialisers, one per line, exact to
// the bit (hexadecimal floating literals), under the run's arithmetic mode.
#include <cstdio>

#include "runtime/arithmetic_mode.h"
#include "tables/tablog.h"

int main() {
  varnel::setArithmeticMode();
  for (int k = 0; k <= varnel::kTablogSize; ++k)
    if (std::printf("%af,\n", static_cast<double>(varnel::tablogEntry(k))) < 0) return 1;
  return std::fflush(stdout) == 0 ? 0 : 1;
}
