// What kind of file its first bytes say it is: the one judge that varnel's
// hints and varnel-tool's refusals share, so that both name a file given in
// the wrong place alike. Bytes only: the caller reads them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel {

enum class FileKind {
  Empty,
  Control,  // leading length word of at least 2848 and the same trailing word after that body
  Line,     // leading length word 32 and trailing word 32 at byte 36
  Source,   // none of these, and the first (2 to 64) 8-byte records have KWL > 0, ascending
  Unknown,
};

// The bytes at the start of a file that the judge looks at (fewer when the
// file is shorter).
inline constexpr std::size_t kFileKindHeadBytes = 64 * 8 + 8;

struct FileKindJudgement {
  FileKind kind = FileKind::Unknown;
  std::int64_t size = 0;
  std::int32_t controlBodyBytes = 0;  // Control: the record's leading word
  std::int32_t firstKwl = 0;          // Source: record 1's KWL
};

// Where the trailing word of the control record that `head` would begin
// lies, for the caller to read its 4 bytes; -1 when the head begins none
// that fits in the file's `size` bytes.
std::int64_t controlTrailOffset(const unsigned char* head, std::size_t got, std::int64_t size);

// The judgement on a file of `size` bytes from the `got` bytes of its head
// and, when controlTrailOffset named one and it could be read, the 4 bytes
// there (else nullptr).
FileKindJudgement judgeFileKind(const unsigned char* head, std::size_t got, std::int64_t size,
                                const unsigned char* controlTrail);

// "a line file", "an empty file", "a file of no known kind", ...
const char* fileKindName(FileKind kind);

// Only these are named as what a file looks like; an empty file and one of
// no known kind are said to be what they are.
inline bool isRecognisedKind(FileKind kind) {
  return kind == FileKind::Control || kind == FileKind::Line || kind == FileKind::Source;
}

// The kind with what shows it, e.g. "a line file (5 records of 40 bytes)",
// written to `out` and cut to fit `capacity` bytes (with its terminating
// NUL). Returns its length. Needs no memory: the run's failure path uses it.
std::size_t describeFileKind(const FileKindJudgement& judgement, char* out, std::size_t capacity);

}  // namespace varnel
