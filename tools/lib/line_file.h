// Line files as varnel-tool reads them: consecutive records of
// kPackedRecordBytes (length word, the PackedLineRecord body, length word).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/packed_line.h"

namespace varnel::toolkit {

struct NumberedLine {
  std::int64_t number = 0;  // from 1
  std::int64_t offset = 0;  // of its leading length word
  PackedLineRecord record{};
};

// Records from..from+count-1 (count < 0: to the end), record n taken at
// offset 40(n-1) as varnel writes them. `begin` is called once the range is
// known to start in the file (or just after its last record), then each
// whole record goes to `each`. Throws DataError, before `begin`, when `from`
// lies further out, and at the first record whose length words are not 32
// or that the end of the file cuts short.
void readPackedLines(const std::string& path, std::int64_t from, std::int64_t count,
                     const std::function<void()>& begin,
                     const std::function<void(const NumberedLine&)>& each);

struct LineFileFinding {
  std::int64_t offset = 0;
  std::int64_t record = 0;  // its place in the file, from 1, counting every record
  std::string what;
};

struct LineFileReport {
  std::int64_t bytes = 0;
  std::int64_t packedLines = 0;     // framed as 32-byte records, CODE534 534, ZEROREAL 0.0
  std::int64_t otherRecords = 0;    // framed records that are no packed line
  std::int64_t uncheckedBytes = 0;  // after a framing that cannot be followed, or a torn tail
  std::int64_t problemCount = 0;
  std::vector<LineFileFinding> problems;  // the first kListedProblems
  std::int64_t firstProblemOffset = -1;
  // A record cut short by the end of the file: its offset, and whether its
  // bytes are those a packed line record begins with (the debris of a write
  // that a failure or a signal cut off).
  std::int64_t tornTailOffset = -1;
  bool tornTailIsLineStart = false;
  static constexpr std::size_t kListedProblems = 20;
};

using Progress = std::function<void(std::int64_t, std::int64_t)>;

// Walks the framing of every record. `progress` (may be empty) gets the
// bytes checked so far and the file size. Throws DataError when the file
// looks like a control file or a source list.
LineFileReport checkLineFile(const std::string& path, const Progress& progress = {});
// The same on a file already open (`size` bytes), e.g. under a lock.
LineFileReport checkLineFileOpen(int fd, const std::string& path, std::int64_t size,
                                 const Progress& progress = {});

// The line file against the NLINES of its control file. The count stands
// for the first NLINES records, bytes 0 to 40 NLINES, which must all be
// packed line records for the count to mean anything.
enum class LineCountVerdict {
  Equal,    // the file holds exactly the counted records
  More,     // bytes follow them (tailFramed: whole packed line records and at most one record cut short)
  Fewer,    // the file ends before the counted records do
  Damaged,  // another record stands among the counted ones (`why`); nothing can be matched
};

struct LineCount {
  LineCountVerdict verdict = LineCountVerdict::Damaged;
  std::int64_t counted = 0;     // NLINES
  std::int64_t countedBytes = 0;  // 40 NLINES
  std::int64_t wholeRecords = 0;  // packed line records in the file (More, Equal, Fewer)
  std::int64_t tornBytes = 0;     // of a record cut short at the end
  // More: records counted + 1 .. counted + extraRecords, the first and last.
  std::int64_t extraRecords = 0;
  std::optional<PackedLineRecord> firstExtra, lastExtra;
  std::int64_t tailBytes = 0;  // More: the bytes after the counted records
  bool tailFramed = true;      // More: false when other bytes stand there (`obstacle`)
  std::string why;       // Damaged: why nothing can be matched
  std::string obstacle;  // Damaged, More: the first finding in the way, "offset N: ...", if any
  LineFileReport report;
};

// The grid of the records a run appends, as that run derives it from the
// WLBEG and RATIOLG of its control record.
struct LineGrid {
  double RATIOLG = 0;
  std::int32_t IGRIDBEG = 0;
};
// nullopt when the run refuses these values (no grid start).
std::optional<LineGrid> lineGrid(double WLBEG, double RATIOLG);
// The wavelength of grid position LINEPOS, nm: exp((LINEPOS + IGRIDBEG - 1) RATIOLG).
double gridWavelength(const LineGrid& grid, std::int32_t LINEPOS);

LineCount countLines(int fd, const std::string& path, std::int64_t size, std::int32_t nlines,
                     const Progress& progress = {});

}  // namespace varnel::toolkit
