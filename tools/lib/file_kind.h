// What kind of file a path holds, judged from its first bytes by the judge
// the run's hints use too (formats/file_kind.h), so that a command given a
// file of the wrong kind says what it found instead of decoding it as
// something it is not.
#pragma once

#include <cstdint>
#include <string>

#include "formats/file_kind.h"

namespace varnel::toolkit {

using FileKind = varnel::FileKind;

struct FileLooks {
  FileKind kind = FileKind::Unknown;
  std::string description;  // e.g. "a line file (5 records of 40 bytes)"
};

// Reads at most kFileKindHeadBytes at the start of the open file and the 4
// bytes of a control record's trailing word.
FileLooks lookAtFile(int fd, const std::string& path, std::int64_t size);

// Throws DataError "looks like <description>, not <what>" when the file
// positively looks like one of the other kinds; an empty file and a file of
// no known kind pass, and the command's own reading judges them.
void requireKind(int fd, const std::string& path, std::int64_t size, FileKind wanted);

}  // namespace varnel::toolkit
