/*
 * Judges a file from its head and, for a control file, from one length word further in, then puts
 * the result into words. The caller asks controlTrailOffset where that word would lie, reads its 4
 * bytes and passes them to judgeFileKind; describeFileKind turns the judgement into text. Framed
 * kinds are tested before the source list, which has no length words and is recognised only by the
 * order of its wavelengths.
 */
#include "formats/file_kind.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "formats/little_endian.h"
#include "formats/packed_line.h"
#include "formats/record_framing.h"
#include "formats/source_line.h"
#include "formats/control_record.h"

namespace varnel {
namespace {

constexpr std::size_t kSampledSourceRecords = (kFileKindHeadBytes - 8) / kSourceRecordBytes;

const char* plural(std::int64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

}  // namespace

std::int64_t controlTrailOffset(const unsigned char* head, std::size_t got, std::int64_t size) {
  if (got < kLengthWordBytes) return -1;
  const std::int32_t lead = loadLe32(head);
  const auto words = 2 * static_cast<std::int64_t>(kLengthWordBytes);
  // A negative word fails the first test too. The sum is taken in 64 bits, since a word near the
  // 32-bit maximum would overflow. The smallest match, 2848, needs a file of 2856 bytes and puts
  // the trailing word at 2852, beyond the head.
  if (lead < static_cast<std::int32_t>(kControlBodyBytes) || std::int64_t{lead} + words > size) return -1;
  return static_cast<std::int64_t>(kLengthWordBytes) + lead;
}

FileKindJudgement judgeFileKind(const unsigned char* head, std::size_t got, std::int64_t size,
                                const unsigned char* controlTrail) {
  FileKindJudgement j;
  j.size = size;
  if (size == 0) {
    j.kind = FileKind::Empty;
    return j;
  }
  if (got >= kLengthWordBytes) {
    const std::int32_t lead = loadLe32(head);
    // The offset is worked out again so that the trailing bytes count only when the head could
    // begin a record that fits.
    if (controlTrail != nullptr && controlTrailOffset(head, got, size) >= 0 && loadLe32(controlTrail) == lead) {
      j.kind = FileKind::Control;
      j.controlBodyBytes = lead;
      return j;
    }
    constexpr std::size_t kTrailAt = kLengthWordBytes + kPackedBodyBytes;
    if (lead == static_cast<std::int32_t>(kPackedBodyBytes) && got >= kPackedRecordBytes &&
        loadLe32(head + kTrailAt) == lead) {
      j.kind = FileKind::Line;
      return j;
    }
  }
  // Only whole records count: a full head of 520 bytes holds 65, cut to 64. One record alone shows
  // no order, so two are the least.
  const std::size_t sampled = std::min(got / kSourceRecordBytes, kSampledSourceRecords);
  // Wavelengths above 1 nm, in ascending order: what a list holds, and what
  // zero-filled or hand-made bytes rarely do.
  if (sampled >= 2 && decodeSourceRecordKwl(head) > 0) {
    bool ascending = true;
    // Equal neighbours pass, and the loop ends at the first descent. As the first KWL is positive,
    // an ascending sample is positive throughout.
    for (std::size_t i = 1; i < sampled && ascending; ++i)
      ascending = decodeSourceRecordKwl(head + i * kSourceRecordBytes) >=
                  decodeSourceRecordKwl(head + (i - 1) * kSourceRecordBytes);
    if (ascending) {
      j.kind = FileKind::Source;
      j.firstKwl = decodeSourceRecordKwl(head);
    }
  }
  return j;
}

const char* fileKindName(FileKind kind) {
  switch (kind) {
    case FileKind::Control: return "a control file";
    case FileKind::Line: return "a line file";
    case FileKind::Source: return "a source line list";
    case FileKind::Empty: return "an empty file";
    case FileKind::Unknown: break;
  }
  return "a file of no known kind";
}

std::size_t describeFileKind(const FileKindJudgement& j, char* out, std::size_t capacity) {
  if (capacity == 0) return 0;
  int n = 0;
  switch (j.kind) {
    case FileKind::Control:
      n = std::snprintf(out, capacity, "%s (a record of %" PRId32 " body bytes)", fileKindName(j.kind),
                        j.controlBodyBytes);
      break;
    case FileKind::Line: {
      const auto recordBytes = static_cast<std::int64_t>(kPackedRecordBytes);
      // A size of 210 gives 5 records and 10 bytes more.
      const std::int64_t records = j.size / recordBytes;
      const std::int64_t rest = j.size % recordBytes;
      if (rest == 0)
        n = std::snprintf(out, capacity, "%s (%" PRId64 " %s of 40 bytes)", fileKindName(j.kind), records,
                          plural(records, "record", "records"));
      else
        n = std::snprintf(out, capacity, "%s (%" PRId64 " %s of 40 bytes and %" PRId64 " %s more)",
                          fileKindName(j.kind), records, plural(records, "record", "records"), rest,
                          plural(rest, "byte", "bytes"));
      break;
    }
    case FileKind::Source: {
      const std::int64_t records = j.size / static_cast<std::int64_t>(kSourceRecordBytes);
      n = std::snprintf(out, capacity, "%s (%" PRId64 " %s of 8 bytes, KWL ascending from %" PRId32 ")",
                        fileKindName(j.kind), records, plural(records, "record", "records"), j.firstKwl);
      break;
    }
    case FileKind::Empty:
    case FileKind::Unknown: n = std::snprintf(out, capacity, "%s", fileKindName(j.kind)); break;
  }
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  // snprintf returns the length of the uncut text, so the result is limited to what was stored: 35
  // characters into 16 bytes return 15.
  return std::min(static_cast<std::size_t>(n), capacity - 1);
}

}  // namespace varnel
