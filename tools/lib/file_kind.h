// What kind of file a path holds, judged from its first bytes, so that a
// command given a file of the wrong kind says what it found instead of
// decoding it as something it is not.
#pragma once

#include <cstdint>
#include <string>

namespace varnel::toolkit {

enum class FileKind {
  Empty,
  Control,  // leading length word of at least 2848 and the same trailing word after that body
  Line,     // leading length word 32 and trailing word 32 at byte 36
  Source,   // none of these, and the first (2 to 64) 8-byte records have KWL > 0, ascending
  Unknown,
};

struct FileLooks {
  FileKind kind = FileKind::Unknown;
  std::string description;  // e.g. "a line file (5 records of 40 bytes)"
};

// Reads at most 520 bytes at the start of the open file and the 4 bytes of
// a control record's trailing word.
FileLooks lookAtFile(int fd, const std::string& path, std::int64_t size);

// Throws DataError "looks like <description>, not <what>" when the file
// positively looks like one of the other kinds; an empty file and a file of
// no known kind pass, and the command's own reading judges them.
void requireKind(int fd, const std::string& path, std::int64_t size, FileKind wanted);

}  // namespace varnel::toolkit
