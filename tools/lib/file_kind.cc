/*
 * Reads the few bytes that tell a file's kind, has them judged and turns the verdict into text, or
 * into a DataError when a command wanted another recognised kind.
 */
#include "lib/file_kind.h"

#include "formats/record_framing.h"
#include "lib/command_errors.h"
#include "lib/file_access.h"

namespace varnel::toolkit {

FileLooks lookAtFile(int fd, const std::string& path, std::int64_t size) {
  unsigned char head[kFileKindHeadBytes] = {};
  const std::size_t got = size == 0 ? 0 : readFileAt(fd, path, 0, head, sizeof head);
  unsigned char trail[kLengthWordBytes];
  const unsigned char* trailRead = nullptr;
  // A negative offset means there is no trailing word to fetch; then, or after a short read,
  // trailRead stays null and the judgement is made from the head and size alone.
  if (const std::int64_t at = controlTrailOffset(head, got, size);
      at >= 0 && readFileAt(fd, path, at, trail, sizeof trail) == sizeof trail)
    trailRead = trail;
  const FileKindJudgement judgement = judgeFileKind(head, got, size, trailRead);
  char text[256];
  const std::size_t n = describeFileKind(judgement, text, sizeof text);
  return {judgement.kind, std::string(text, n)};
}

void requireKind(int fd, const std::string& path, std::int64_t size, FileKind wanted) {
  const FileLooks looks = lookAtFile(fd, path, size);
  if (looks.kind == wanted || !isRecognisedKind(looks.kind)) return;
  throw DataError(path, -1, "looks like " + looks.description + ", not " + fileKindName(wanted));
}

}  // namespace varnel::toolkit
