// Powers of ten for the 16-bit logarithmic codes of the source list.
#pragma once

namespace varnel {

// Entry k is 10^((k - 16384) / 1000) for k = 1..32768. Entry 0 follows the
// same rule (10^-16.384) and stands in for the code 0, which has no entry of
// its own.
inline constexpr int kTablogSize = 32768;
extern float TABLOG[kTablogSize + 1];

// Fills TABLOG, entry 0 included.
void tabpow10();

// Maps the pages of TABLOG in one call, where the kernel can: the codes of
// even a few hundred lines reach most of its 32 pages, each a page fault
// (two: read, then write) when touched first. Changes no entry.
void populateTablog();

// Entry k, made on first use when TABLOG was not filled: every entry is
// positive, so a 0 is one not made yet. A run reaches few of the 32769
// entries in a narrow window. Not thread-safe.
float makeTablogEntry(int k);
inline float tablog(int k) {
  const float v = TABLOG[k];
  return v != 0.0f ? v : makeTablogEntry(k);
}

}  // namespace varnel
