#include "tables/tablog.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>

namespace varnel {

float TABLOG[kTablogSize + 1];

float tablogEntry(int k) {
  // The exponent is rounded to single before the power is taken: that
  // rounding, not 10^((k - 16384) / 1000) itself, decides the entries
  // (entry 9384 is 9.99998875e-08, not 1e-07).
  constexpr float kStep = 0.001f;
  constexpr double kLn10 = 2.302585092994045684;
  const float x = static_cast<float>(k - 16384) * kStep;
  // Any double evaluation within about 1e-12 of 10^x, rounded once to
  // single, is the correctly rounded value for every entry: no exact power
  // lies nearer a rounding boundary. exp(x ln 10) is off by a few 1e-15
  // and costs half of pow.
  return static_cast<float>(std::exp(static_cast<double>(x) * kLn10));
}

void tabpow10() {
  for (int k = 0; k <= kTablogSize; ++k) TABLOG[k] = tablogEntry(k);
}

void populateTablog() {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(TABLOG) / page * page;
  const auto end = reinterpret_cast<std::uintptr_t>(TABLOG + kTablogSize + 1);
  // Older kernels refuse the advice: the pages then come one fault at a time.
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
}

float makeTablogEntry(int k) { return TABLOG[k] = tablogEntry(k); }

}  // namespace varnel
