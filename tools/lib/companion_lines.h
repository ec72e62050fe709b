// Line files as the companion tool reads them: consecutive records of
// kPackedRecordBytes (length word, the PackedLineRecord body, length word).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
  static constexpr std::size_t kListedProblems = 20;
};

// Walks the framing of every record. `progress` (may be empty) gets the
// bytes checked so far and the file size.
LineFileReport checkLineFile(const std::string& path,
                             const std::function<void(std::int64_t, std::int64_t)>& progress = {});

}  // namespace varnel::toolkit
