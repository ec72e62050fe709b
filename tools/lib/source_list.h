// Source line lists as varnel-tool reads them: what a list holds at
// its ends, where a window falls in it and what a run would append, and
// whether the whole list ascends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/source_generator.h"

namespace varnel::toolkit {

struct SourceListInfo {
  std::int64_t bytes = 0;
  std::int64_t records = 0;           // whole 8-byte records
  std::int64_t tornBytes = 0;         // bytes after the last whole record
  std::optional<SourceLineRecord> first;  // record 1
  std::optional<SourceLineRecord> last;   // record `records`
};

SourceListInfo describeSourceList(const std::string& path);

// The window as a run takes it. ratiolg is set when it comes from a control
// record, so that the run's refusal of a grid step can be predicted too.
struct WindowRequest {
  double WLBEG = 0;
  double WLEND = 0;
  std::int32_t IFVAC = 1;
  std::optional<double> RATIOLG;
};

enum class WindowOutcome {
  Refused,    // the run stops before the search (refusalStatus)
  AboveList,  // record 1 lies above WLMAX: nothing appended
  BelowList,  // record 65,912,356 lies below WLMIN: nothing appended
  Lines,      // the run appends `appended` lines (possibly 0)
  RunFails,   // a read of the list fails (failureStatus, failureRecord)
};

struct WindowPrediction {
  double WLMIN = 0;
  double WLMAX = 0;
  bool air = false;
  WindowOutcome outcome = WindowOutcome::Lines;
  int refusalStatus = 0;
  // The wavelengths the search compares: record 1 by the table form of the
  // air conversion, record 65,912,356 by the formula (vacuum when IFVAC is 1).
  std::optional<double> firstRecordWavelength;
  std::optional<double> lastRecordWavelength;
  int probes = 0;
  std::int32_t ISTART = 0;
  bool startBelowFloor = false;  // ISTART lies below WLMIN and is appended too
  std::int64_t stopRecord = 0;   // first record above WLMAX read by the run; 0: none
  std::int64_t appended = 0;     // records ISTART .. ISTART + appended - 1
  double firstLineWavelength = 0;
  double lastLineWavelength = 0;
  double WLLAST = 0;  // the wavelength the run's summary prints
  int failureStatus = 0;
  std::int64_t failureRecord = 0;
};

// Reads record 1, record 65,912,356, the probes of the run's bisection and
// about 30 more records for the end of the window (a second bisection on the
// first record above WLMAX), in the run's arithmetic. Assumes KWL does not
// decrease from the start record on (source check verifies it); throws
// DataError where the records read show otherwise.
WindowPrediction predictWindow(const std::string& path, const WindowRequest& request);

struct OrderFinding {
  std::int64_t record = 0;  // KWL of this record is below that of the one before
  std::int32_t previousKwl = 0;
  std::int32_t kwl = 0;
};

struct SourceOrderReport {
  std::int64_t bytes = 0;
  std::int64_t records = 0;
  std::int64_t tornBytes = 0;
  std::int64_t descents = 0;
  std::vector<OrderFinding> firstDescents;  // the first kListed
  std::int64_t zeroKlogf = 0;
  static constexpr std::size_t kListed = 10;
};

// One pass over the whole file; `progress` (may be empty) gets records done
// and the total.
SourceOrderReport checkSourceOrder(const std::string& path,
                                   const std::function<void(std::int64_t, std::int64_t)>& progress = {});

}  // namespace varnel::toolkit
