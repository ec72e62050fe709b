#include "app/window_end.h"

#include "app/line_conversion_math.h"
#include "formats/source_line.h"
#include "io/file_io.h"

namespace varnel {

std::int64_t lastRecordOfWindow(int descriptor, std::int64_t from, double WLMAX,
                                std::int32_t IFVAC) {
  // The byte layer, not readRecordAt: a failure here must not become the
  // run's failure, since a run without the progress line would not meet it.
  std::int64_t low = from, high = std::int64_t{NRECSRC} + 1;  // high: first record above
  while (high - low > 1) {
    const std::int64_t probe = low + (high - low) / 2;
    std::int32_t KWL = 0;
    const TransferResult r =
        readFully(descriptor, true, (probe - 1) * std::int64_t{sizeof(SourceLineRecord)}, &KWL,
                  sizeof KWL);
    if (r.error != 0 || r.bytes != sizeof KWL) return 0;
    // The conversion's own stop test: it ends at the first record above WLMAX.
    if (lineWavelengths(KWL, IFVAC).wl > WLMAX)
      high = probe;
    else
      low = probe;
  }
  return low;
}

}  // namespace varnel
