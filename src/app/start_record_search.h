// Bisection on record numbers for the first record of the window. The run
// and the companion tool's prediction share it: they differ in how a record
// is read and in what they show of the search.
#pragma once

#include <cstdint>

#include "app/record_bisection.h"
#include "formats/source_line.h"
#include "io/units.h"
#include "tables/airshift.h"

namespace varnel {

enum class SearchOutcome { WindowAboveList, WindowBelowList, StartRecord };

struct SearchResult {
  SearchOutcome outcome = SearchOutcome::StartRecord;
  std::int32_t ISTART = 0;
  double WLLAST = 0;
  bool startBelowFloor = false;  // ISTART lies below WLMIN (the last probe moved low)
};

// One step of the search as a caller may show it, in the order the search
// takes them: the first record and the last record after their reads, each
// probe before its read, and the result after the last probe.
struct SearchStep {
  enum class Kind { FirstRecord, LastRecord, Probe, Result } kind;
  std::int32_t low = 0;
  std::int32_t record = 0;  // the record read; for the result, the last probe
  std::int32_t high = 0;
  double wl = 0;  // FirstRecord, LastRecord: the wavelength compared
};

// Reads only KWL of record 1, record NRECSRC and each probe, through
// `readKwl(record)`, which completes or does not return. `show(step)` sees
// every step. TABLOG and AIRSHIFT must be filled first.
template <typename ReadKwl, typename Show>
SearchResult searchStartRecord(ReadKwl&& readKwl, Show&& show, double WLMIN, double WLMAX,
                               std::int32_t IFVAC) {
  using Kind = SearchStep::Kind;
  const bool air = IFVAC != 1;
  SearchResult result;

  // Record 1 takes the table form of the air conversion, every later read
  // the formula: the comparisons below depend on which.
  double wl = sourceWavelength(readKwl(std::int32_t{1}));
  if (air) wl = vacairtab(wl);
  result.WLLAST = wl;
  show(SearchStep{Kind::FirstRecord, 0, 1, 0, wl});
  if (wl > WLMAX) {
    result.outcome = SearchOutcome::WindowAboveList;
    return result;
  }

  wl = sourceWavelength(readKwl(NRECSRC));
  if (air) wl = vacair(wl);
  result.WLLAST = wl;
  show(SearchStep{Kind::LastRecord, 0, NRECSRC, 0, wl});
  if (wl < WLMIN) {
    result.outcome = SearchOutcome::WindowBelowList;
    return result;
  }

  const Bisection b = bisectRecords(1, NRECSRC, [&](std::int32_t low, std::int32_t probe, std::int32_t high) {
    show(SearchStep{Kind::Probe, low, probe, high, 0});
    double probed = sourceWavelength(readKwl(probe));
    if (air) probed = vacair(probed);
    return probed < WLMIN ? ProbeSide::Below : ProbeSide::AtOrAbove;
  });

  show(SearchStep{Kind::Result, b.low, b.probe, b.high, 0});
  result.outcome = SearchOutcome::StartRecord;
  result.ISTART = b.probe;
  result.startBelowFloor = b.side == ProbeSide::Below;
  return result;
}

// The run's search on unit 11: a failing read stops the run, and every step
// prints its console line.
SearchResult findStartRecord(UnitConnection& source, double WLMIN, double WLMAX,
                             std::int32_t IFVAC);

}  // namespace varnel
