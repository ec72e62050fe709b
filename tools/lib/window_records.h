// The records a run of a control record appends to its line file, made one
// at a time from the source list by the run's own search and conversion, so
// that what lies in a line file can be compared with them as it is read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/line_conversion_math.h"
#include "formats/control_record.h"
#include "formats/packed_line.h"
#include "lib/file_access.h"
#include "lib/source_list.h"

namespace varnel::toolkit {

// The list a run started in the tool's working directory would read as
// unit 11 (FORT11, else fort.11, by the run's rule), or `given` when set.
std::string runListPath(const std::optional<std::string>& given);

// The framed records (40 bytes each) of the window: record 1 is that of
// source record ISTART. Each is made when asked for. Their arithmetic is the
// run's only inside the scope of a RunArithmetic.
struct WindowRecords {
  // Throws DataError when the list cannot be opened or looks like another
  // kind of file.
  WindowRecords(const std::string& listPath, const ControlRecord& control);

  // Empty when a run of the control record appends lines: else why it
  // appends none.
  std::string appendsNothing;
  WindowPrediction prediction;

  // Back to record 1.
  void restart();
  // The next record into `out`; false after the window's last.
  bool next(unsigned char (&out)[kPackedRecordBytes]);

  ReadOnlyFile list;
  ControlRecord control;
  double WLMAX = 0;
  std::int32_t IGRIDBEG = 0;
  BlockReader reader;
  std::int64_t sourceRecord = 0;  // the next to convert
  bool ended = false;
  // The first half of the conversion of the last KWL met.
  bool haveKwl = false;
  std::int32_t KWL = 0;
  bool beyond = false;
  WavelengthItems items{};
};

}  // namespace varnel::toolkit
