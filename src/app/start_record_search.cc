#include "app/start_record_search.h"

#include "app/console_messages.h"
#include "formats/source_line.h"
#include "io/direct_file.h"
#include "tables/airshift.h"

namespace varnel {
namespace {

std::int32_t readWavelengthExponent(UnitConnection& source, std::int32_t record) {
  std::int32_t kwl = 0;
  const RecordItem items[] = {item(kwl)};
  readRecordAt(source, record, items);
  return kwl;
}

}  // namespace

SearchResult findStartRecord(UnitConnection& source, double WLMIN, double WLMAX,
                             std::int32_t IFVAC) {
  const bool air = IFVAC != 1;
  SearchResult result;

  // Record 1 takes the table form of the air conversion, every later read
  // the formula: the comparisons below depend on which.
  double wl = sourceWavelength(readWavelengthExponent(source, 1));
  if (air) wl = vacairtab(wl);
  result.WLLAST = wl;
  printFirstRecordLine(wl);
  if (wl > WLMAX) {
    result.outcome = SearchOutcome::WindowAboveList;
    return result;
  }

  wl = sourceWavelength(readWavelengthExponent(source, NRECSRC));
  if (air) wl = vacair(wl);
  result.WLLAST = wl;
  printLastRecordLine(NRECSRC, wl);
  if (wl < WLMIN) {
    result.outcome = SearchOutcome::WindowBelowList;
    return result;
  }

  std::int32_t low = 1, high = NRECSRC, probe = 0;
  do {
    probe = (low + high) / 2;
    printProbeLine(low, probe, high);
    wl = sourceWavelength(readWavelengthExponent(source, probe));
    if (air) wl = vacair(wl);
    if (wl < WLMIN)
      low = probe;
    else
      high = probe;
  } while (high - low > 1);

  printSearchResultLine(low, high, probe);
  printStartRecordLine(probe);
  result.outcome = SearchOutcome::StartRecord;
  result.ISTART = probe;
  return result;
}

}  // namespace varnel
