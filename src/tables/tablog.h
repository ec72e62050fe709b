// Powers of ten for the 16-bit logarithmic codes of the source list.
#pragma once

namespace varnel {

// Entry k is 10^((k - 16384) / 1000) for k = 1..32768. Entry 0 follows the
// same rule (10^-16.384) and stands in for the code 0, which has no entry of
// its own.
inline constexpr int kTablogSize = 32768;

// Built into the program (generate/generate_tablog.cc makes the values from
// tablogEntry at build time): a short run reads its entries from pages the
// file already has in memory, where a table made at start costs a page of
// fresh memory and a power for each entry it reaches.
extern const float TABLOG[kTablogSize + 1];

// The rule of entry k, as the build applies it.
float tablogEntry(int k);

inline float tablog(int k) { return TABLOG[k]; }

}  // namespace varnel
