// Bisection on record numbers of the source list, the one loop behind the
// start-record search and the end of the window.
#pragma once

#include <cstdint>

namespace varnel {

// Where a probed record lies against the bound the caller bisects for.
enum class ProbeSide {
  Below,      // the bisection goes on above the probe
  AtOrAbove,  // the bisection goes on below the probe
  Unread,     // the record could not be read: the bisection stops there
};

struct Bisection {
  std::int32_t low = 0;
  std::int32_t high = 0;
  std::int32_t probe = 0;  // the record probed last; 0 when none was
  ProbeSide side = ProbeSide::Below;  // that of the last probe
};

// Halves [low, high] until high = low + 1: each probe is (low + high) / 2,
// truncated, and lies strictly between the two (records low and high are
// never probed). `side(low, probe, high)` reads record `probe` and says on
// which side of the bound it lies; it is called before the bounds move.
// The sum of low and high must fit in 32 bits.
template <typename Side>
Bisection bisectRecords(std::int32_t low, std::int32_t high, Side&& side) {
  Bisection b{low, high, 0, ProbeSide::Below};
  while (b.high - b.low > 1) {
    b.probe = (b.low + b.high) / 2;
    b.side = side(b.low, b.probe, b.high);
    if (b.side == ProbeSide::Unread) break;
    (b.side == ProbeSide::Below ? b.low : b.high) = b.probe;
  }
  return b;
}

}  // namespace varnel
