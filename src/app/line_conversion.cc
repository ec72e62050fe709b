#include "app/line_conversion.h"

#include "app/console_messages.h"
#include "app/int32_arithmetic.h"
#include "app/line_conversion_math.h"
#include "formats/packed_line.h"
#include "formats/source_line.h"
#include "io/direct_file.h"
#include "io/sequential_file.h"

namespace varnel {

ConversionResult convertLines(UnitConnection& source, UnitConnection& lines, std::int32_t ISTART,
                              const RunWindow& window, ControlRecord& control) {
  ConversionResult result;
  const ConversionValues values{control.RATIOLG, window.IGRIDBEG};
  SourceLineRecord src{};
  const RecordItem srcItems[] = {item(src.KWL), item(src.KVALUE), item(src.KLOGF)};
  PackedLineRecord packed{};
  const auto packedItemList = packedItems(packed);

  for (std::int64_t r = ISTART; r <= NRECSRC; ++r) {
    readRecordAt(source, r, srcItems);
    const LineWavelengths w = lineWavelengths(src.KWL, control.IFVAC);
    result.WLLAST = w.wl;
    if (w.wl > window.WLMAX) break;
    packed = packLine(src, w, values);
    writeRecord(lines, packedItemList);
    control.NLINES = wrapAdd(control.NLINES, 1);
    if (result.NNEW == 0) printFirstLineWavelength(w.wl);
    result.NNEW = wrapAdd(result.NNEW, 1);
  }
  return result;
}

}  // namespace varnel
