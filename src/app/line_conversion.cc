#include "app/line_conversion.h"

#include "app/console_messages.h"
#include "app/int32_arithmetic.h"
#include "app/line_conversion_math.h"
#include "app/window_end.h"
#include "formats/packed_line.h"
#include "formats/source_line.h"
#include "io/direct_read_ahead.h"
#include "io/sequential_file.h"
#include "runtime/progress_line.h"

namespace varnel {
namespace {

DirectReadAhead gSourceAhead;

}  // namespace

ConversionResult convertLines(UnitConnection& source, UnitConnection& lines, std::int32_t ISTART,
                              const RunWindow& window, ControlRecord& control) {
  ConversionResult result;
  const ConversionValues values{control.RATIOLG, window.IGRIDBEG};
  startReadAhead(gSourceAhead, source);
  ProgressLine progress;
  startProgress(progress);

  for (std::int64_t r = ISTART; r <= NRECSRC; ++r) {
    const SourceLineRecord src = decodeSourceRecord(recordBytesAhead(gSourceAhead, r, kSourceRecordBytes));
    const LineWavelengths w = lineWavelengths(src.KWL, control.IFVAC);
    result.WLLAST = w.wl;
    if (w.wl > window.WLMAX) break;
    const PackedLineRecord packed = packLine(src, w, values);
    // The record in memory is the body on disk, so it goes to the file as it is.
    writeRecordBody<kPackedBodyBytes>(lines, &packed);
    control.NLINES = wrapAdd(control.NLINES, 1);
    if (result.NNEW == 0) printFirstLineWavelength(w.wl);
    result.NNEW = wrapAdd(result.NNEW, 1);
    if ((result.NNEW & 0xFFFF) == 0) {
      // Exact rather than guessed from the wavelengths, which need not be
      // spread evenly over the records; asked only when the line shows.
      if (progressWantsTotal(progress)) {
        const std::int64_t last =
            lastRecordOfWindow(source.descriptor, r, window.WLMAX, control.IFVAC);
        if (last > 0) progress.total = last - ISTART + 1;
      }
      tickProgress(progress, r - ISTART + 1);
    }
  }
  endProgress(progress);
  return result;
}

}  // namespace varnel
