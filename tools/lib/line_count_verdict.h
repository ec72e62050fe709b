// The count of a line file against its control file's NLINES, and what
// lies past the count against the window a run of that control file
// appends: the one verdict behind `lines check --control`, `lines trim
// --control` and the state of a planned window, with the texts that say it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/control_record.h"
#include "lib/file_access.h"
#include "lib/line_file.h"
#include "lib/run_holder.h"

namespace varnel::toolkit {

// Statuses of `lines check --control`.
inline constexpr int kLinesEqual = 0;
inline constexpr int kLinesProblem = 1;
inline constexpr int kLinesMore = 3;         // and `lines trim` cuts them
inline constexpr int kLinesFewer = 4;
inline constexpr int kLinesUncut = 5;        // more, which `lines trim` does not cut
inline constexpr int kLinesProvisional = 6;  // a run holds the line file or the control file

// "N record(s)".
std::string recordsText(std::int64_t n);

// The records beyond the count and a torn tail after them, with the
// wavelengths of the first and last on the control record's grid.
// `onGrid` false: the records are known to be no lines of the control
// record's window, whose grid would give them wavelengths they do not have.
std::string beyondTheCount(const LineCount& n, const ControlRecord& control, bool onGrid = true);

// "N packed line records" and what else the file holds.
std::string heldText(const LineCount& n);

// What the bytes past the count are against the window a run of the
// control file appends, and whether `lines trim` cuts them.
struct TailVerdict {
  bool cut = false;
  std::string what;    // what the records are
  std::string advice;  // what to do instead, when they are not cut
  // The first record past the count is known to be none of the window's.
  bool otherGrid = false;
};

// Compares the bytes past the count of the open line file with the window
// of `control`, read from `listOption` or the list a run started here
// would read. Throws DataError when the list is one of the two files.
// `progress` false keeps the progress line off, for callers that judge
// many files, perhaps at once.
TailVerdict tailVerdict(int fd, const std::string& path, std::int64_t size, const LineCount& n,
                        const std::string& controlPath, const ControlRecord& control,
                        const std::optional<std::string>& listOption, int controlFd, bool progress = true);

// "a varnel run or a varnel-tool command holds A and B", or "process P
// holds A and B" for a lock that names one.
std::string holdersText(const std::vector<std::pair<std::string, LockHolderInfo>>& held);

// The line file's count against the control file, both open, as `lines
// check --control` judges it.
struct CountCheck {
  std::vector<std::pair<std::string, LockHolderInfo>> held;  // a run or a command holds these
  LineCount n;
  std::optional<TailVerdict> tail;  // More, when nothing holds the files
  int status = kLinesProblem;       // one of the statuses above
};
CountCheck checkCount(const ReadOnlyFile& lines, const ReadOnlyFile& controlFile, const ControlRecord& control,
                      const std::optional<std::string>& listOption, bool progress = true);

// `lines trim --control`: both files held under a run's lock, the count
// taken, and what lies past it cut when it is the window's start as a run
// appends it (or exactly `cutBytes` bytes, on the user's word). Throws
// DataError, with nothing cut, for anything else.
struct TrimResult {
  LineCount n;
  bool nothingPast = false;  // the file holds exactly the counted records
  std::string what;          // what was (or, dry run, would be) cut
};
TrimResult trimPastCount(const std::string& path, const std::string& controlPath, bool dryRun,
                         const std::optional<std::string>& listOption, std::optional<std::int64_t> cutBytes);

}  // namespace varnel::toolkit
