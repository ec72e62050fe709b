#include "lib/file_kind.h"

#include <algorithm>

#include "formats/control_record.h"
#include "formats/little_endian.h"
#include "formats/packed_line.h"
#include "formats/record_framing.h"
#include "formats/source_line.h"
#include "lib/command_errors.h"
#include "lib/file_access.h"

namespace varnel::toolkit {
namespace {

constexpr std::size_t kSampledSourceRecords = 64;

std::string plural(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

const char* kindName(FileKind k) {
  switch (k) {
    case FileKind::Control: return "a control file";
    case FileKind::Line: return "a line file";
    case FileKind::Source: return "a source line list";
    case FileKind::Empty: return "an empty file";
    case FileKind::Unknown: break;
  }
  return "a file of no known kind";
}

}  // namespace

FileLooks lookAtFile(int fd, const std::string& path, std::int64_t size) {
  FileLooks looks;
  if (size == 0) {
    looks.kind = FileKind::Empty;
    looks.description = kindName(FileKind::Empty);
    return looks;
  }
  unsigned char head[kSampledSourceRecords * kSourceRecordBytes + 8] = {};
  const std::size_t got = readFileAt(fd, path, 0, head, sizeof head);
  if (got >= kLengthWordBytes) {
    const std::int32_t lead = loadLe32(head);
    if (lead >= static_cast<std::int32_t>(kControlBodyBytes) &&
        std::int64_t{lead} + 2 * static_cast<std::int64_t>(kLengthWordBytes) <= size) {
      unsigned char trail[kLengthWordBytes];
      if (readFileAt(fd, path, static_cast<std::int64_t>(kLengthWordBytes) + lead, trail, sizeof trail) == sizeof trail &&
          loadLe32(trail) == lead) {
        looks.kind = FileKind::Control;
        looks.description = "a control file (a record of " + std::to_string(lead) + " body bytes)";
        return looks;
      }
    }
    constexpr std::size_t kTrailAt = kLengthWordBytes + kPackedBodyBytes;
    if (lead == static_cast<std::int32_t>(kPackedBodyBytes) && got >= kPackedRecordBytes &&
        loadLe32(head + kTrailAt) == lead) {
      const std::int64_t records = size / static_cast<std::int64_t>(kPackedRecordBytes);
      const std::int64_t rest = size % static_cast<std::int64_t>(kPackedRecordBytes);
      looks.kind = FileKind::Line;
      looks.description = "a line file (" + plural(records, "record", "records") + " of 40 bytes" +
                          (rest != 0 ? " and " + plural(rest, "byte", "bytes") + " more" : std::string()) + ")";
      return looks;
    }
  }
  const std::size_t sampled = std::min(got / kSourceRecordBytes, kSampledSourceRecords);
  // Wavelengths above 1 nm, in ascending order: what a list holds, and what
  // zero-filled or hand-made bytes rarely do.
  if (sampled >= 2 && decodeSourceRecordKwl(head) > 0) {
    bool ascending = true;
    for (std::size_t i = 1; i < sampled && ascending; ++i)
      ascending = decodeSourceRecordKwl(head + i * kSourceRecordBytes) >=
                  decodeSourceRecordKwl(head + (i - 1) * kSourceRecordBytes);
    if (ascending) {
      looks.kind = FileKind::Source;
      looks.description = "a source line list (" +
                          plural(size / static_cast<std::int64_t>(kSourceRecordBytes), "record", "records") +
                          " of 8 bytes, KWL ascending from " +
                          std::to_string(decodeSourceRecordKwl(head)) + ")";
      return looks;
    }
  }
  looks.description = kindName(FileKind::Unknown);
  return looks;
}

void requireKind(int fd, const std::string& path, std::int64_t size, FileKind wanted) {
  const FileLooks looks = lookAtFile(fd, path, size);
  if (looks.kind == wanted || looks.kind == FileKind::Empty || looks.kind == FileKind::Unknown) return;
  throw DataError(path, -1, "looks like " + looks.description + ", not " + kindName(wanted));
}

}  // namespace varnel::toolkit
