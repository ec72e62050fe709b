// Bisection on record numbers for the first record of the window.
#pragma once

#include <cstdint>

#include "io/units.h"

namespace varnel {

enum class SearchOutcome { WindowAboveList, WindowBelowList, StartRecord };

struct SearchResult {
  SearchOutcome outcome = SearchOutcome::StartRecord;
  std::int32_t ISTART = 0;
  double WLLAST = 0;
};

// Reads only KWL of record 1, the last record and each probe, printing the
// search lines as it goes.
SearchResult findStartRecord(UnitConnection& source, double WLMIN, double WLMAX,
                             std::int32_t IFVAC);

}  // namespace varnel
