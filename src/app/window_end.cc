#include "app/window_end.h"

#include <limits>

#include "app/line_conversion_math.h"
#include "app/record_bisection.h"
#include "formats/source_line.h"
#include "runtime/file_io.h"
#include "tables/airshift.h"

namespace varnel {
namespace {

constexpr std::int64_t kMinKwl = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMaxKwl = std::numeric_limits<std::int32_t>::max();

// The smallest KWL in [lo, hi] with above(KWL), given above(hi) and a
// predicate that is monotone on the interval. On KWL, not on records: the
// whole 32-bit range, which bisectRecords cannot take.
template <typename Predicate>
std::int64_t firstKwl(std::int64_t lo, std::int64_t hi, Predicate above) {
  if (above(lo)) return lo;
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    (above(mid) ? hi : lo) = mid;
  }
  return hi;
}

}  // namespace

WindowEnd findWindowEnd(const std::function<std::optional<std::int32_t>(std::int32_t)>& readKwl,
                        std::int64_t from, double WLMAX, std::int32_t IFVAC) {
  // The wavelength that the conversion compares grows with KWL except for
  // the drop where the air table's shift begins, so the KWL that stop it are
  // at most [a1, kb) and [a2, max): each bound is found by bisection on KWL,
  // then the first record reaching it by bisection on record numbers.
  const auto stops = [&](std::int64_t k) {
    return lineWavelengths(static_cast<std::int32_t>(k), IFVAC).wl > WLMAX;
  };
  std::int64_t kb = kMinKwl;  // the first KWL of the shifted part
  if (IFVAC != 1)
    kb = firstKwl(kMinKwl, kMaxKwl, [](std::int64_t k) {
      return tableShifts(sourceWavelength(static_cast<std::int32_t>(k)));
    });

  WindowEnd end;
  const std::optional<std::int32_t> lastKwl = readKwl(NRECSRC);
  if (!lastKwl) {
    end.read = false;
    return end;
  }
  // The first record from `from` on with a KWL of k or more; 0 when none.
  const auto firstRecordAtOrAbove = [&](std::int64_t k) -> std::int64_t {
    if (*lastKwl < k) return 0;
    const auto low = static_cast<std::int32_t>(from);
    const std::optional<std::int32_t> atFrom = readKwl(low);
    if (!atFrom) {
      end.read = false;
      return 0;
    }
    if (*atFrom >= k) return from;
    const Bisection b = bisectRecords(low, NRECSRC, [&](std::int32_t, std::int32_t probe, std::int32_t) {
      const std::optional<std::int32_t> kwl = readKwl(probe);
      if (!kwl) return ProbeSide::Unread;
      return *kwl >= k ? ProbeSide::AtOrAbove : ProbeSide::Below;
    });
    if (b.side == ProbeSide::Unread) end.read = false;
    return b.high;
  };

  if (kb > kMinKwl && stops(kb - 1)) {
    const std::int64_t r = firstRecordAtOrAbove(firstKwl(kMinKwl, kb - 1, stops));
    if (!end.read) return end;
    if (r != 0) {
      const std::optional<std::int32_t> kwl = readKwl(static_cast<std::int32_t>(r));
      if (!kwl) {
        end.read = false;
        return end;
      }
      if (*kwl < kb) end.stop = r;
    }
  }
  if (end.stop == 0 && stops(kMaxKwl)) end.stop = firstRecordAtOrAbove(firstKwl(kb, kMaxKwl, stops));
  return end;
}

std::int64_t lastRecordOfWindow(int descriptor, std::int64_t from, double WLMAX,
                                std::int32_t IFVAC) {
  // The byte layer, not readRecordAt: a failure here must not become the
  // run's failure, since a run without the progress line would not meet it.
  const auto readKwl = [descriptor](std::int32_t record) -> std::optional<std::int32_t> {
    std::int32_t KWL = 0;
    const TransferResult r =
        readFully(descriptor, true, (record - 1) * std::int64_t{sizeof(SourceLineRecord)}, &KWL,
                  sizeof KWL);
    if (r.error != 0 || r.bytes != sizeof KWL) return std::nullopt;
    return KWL;
  };
  const WindowEnd end = findWindowEnd(readKwl, from, WLMAX, IFVAC);
  if (!end.read) return 0;
  return end.stop != 0 ? end.stop - 1 : std::int64_t{NRECSRC};
}

}  // namespace varnel
