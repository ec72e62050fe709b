/*
 * Connects the shared start-record bisection to the source unit's reads and the console, with the
 * template setting the order of both.
 */
#include "app/start_record_search.h"

#include "app/console_messages.h"
#include "io/direct_file.h"

namespace varnel {
namespace {

void printStep(const SearchStep& step) {
  switch (step.kind) {
    case SearchStep::Kind::FirstRecord: printFirstRecordLine(step.wl); break;
    case SearchStep::Kind::LastRecord: printLastRecordLine(step.record, step.wl); break;
    case SearchStep::Kind::Probe: printProbeLine(step.low, step.record, step.high); break;
    case SearchStep::Kind::Result:
      // The last probe comes third here, where the probe lines have it second.
      printSearchResultLine(step.low, step.high, step.record);
      // The start is the last probe, not high: from bounds 5 and 7, probe 6 below WLMIN leaves 6
      // and 7, and the start is 6.
      printStartRecordLine(step.record);
      break;
  }
}

}  // namespace

SearchResult findStartRecord(UnitConnection& source, double WLMIN, double WLMAX,
                             std::int32_t IFVAC) {
  const auto readKwl = [&source](std::int32_t record) {
    std::int32_t kwl = 0;
    // One item asks for just the leading KWL of the 8-byte record.
    const RecordItem items[] = {item(kwl)};
    readRecordAt(source, record, items);
    return kwl;
  };
  return searchStartRecord(readKwl, printStep, WLMIN, WLMAX, IFVAC);
}

}  // namespace varnel
