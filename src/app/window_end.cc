#include "app/window_end.h"

#include "app/line_conversion_math.h"
#include "app/record_bisection.h"
#include "formats/source_line.h"
#include "runtime/file_io.h"

namespace varnel {

std::int64_t lastRecordOfWindow(int descriptor, std::int64_t from, double WLMAX,
                                std::int32_t IFVAC) {
  // The byte layer, not readRecordAt: a failure here must not become the
  // run's failure, since a run without the progress line would not meet it.
  const auto side = [&](std::int32_t, std::int32_t probe, std::int32_t) {
    std::int32_t KWL = 0;
    const TransferResult r =
        readFully(descriptor, true, (probe - 1) * std::int64_t{sizeof(SourceLineRecord)}, &KWL,
                  sizeof KWL);
    if (r.error != 0 || r.bytes != sizeof KWL) return ProbeSide::Unread;
    // The conversion's own stop test: it ends at the first record above WLMAX.
    return lineWavelengths(KWL, IFVAC).wl > WLMAX ? ProbeSide::AtOrAbove : ProbeSide::Below;
  };
  // high: the first record above, one past the list when there is none.
  const Bisection b = bisectRecords(static_cast<std::int32_t>(from), NRECSRC + 1, side);
  return b.side == ProbeSide::Unread ? 0 : b.low;
}

}  // namespace varnel
