/*
 * Reads and checks files of 40-byte records, a 32-byte body between two length words.
 * readPackedLines computes a record's place from its number, hands decoded records to the caller
 * and throws at the first bad framing. checkLineFile walks from record to record instead, notes
 * problems in a report and goes on for as long as the length words tell where the next record
 * starts. Both fetch bytes through a BlockReader, whose views last only until its next call.
 */
#include "lib/companion_lines.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include "formats/little_endian.h"
#include "formats/record_framing.h"
#include "lib/companion_errors.h"
#include "lib/companion_file.h"

namespace varnel::toolkit {
namespace {

constexpr auto kBody = static_cast<std::int32_t>(kPackedBodyBytes);
constexpr auto kRecord = static_cast<std::int64_t>(kPackedRecordBytes);
constexpr std::size_t kTrailingAt = kLengthWordBytes + kPackedBodyBytes;

std::int32_t wordAt(const unsigned char* p) { return loadLe32(p); }

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The cast to unsigned char stops sign extension, which would turn the byte 9a into ffffff9a where
// char is signed. b has room for exactly a space, two digits and the final zero.
std::string hexBytes(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    char b[4];
    std::snprintf(b, sizeof b, "%s%02x", out.empty() ? "" : " ", c);
    out += b;
  }
  return out;
}

std::string hexWord(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

// Why a 32-byte record is no packed line, or empty when it is one.
std::string notAPackedLine(const unsigned char* body) {
  const PackedLineRecord r = decodePackedBody(body);
  std::uint32_t zero = 0;
  std::memcpy(&zero, &r.ZEROREAL, 4);
  if (r.CODE534 != kCODE534) return "CODE534 is " + std::to_string(r.CODE534) + ", not 534";
  if (zero != 0) return "ZEROREAL has the bits " + hexWord(zero) + ", not 0.0";
  return {};
}

}  // namespace

void readPackedLines(const std::string& path, std::int64_t from, std::int64_t count,
                     const std::function<void()>& begin,
                     const std::function<void(const NumberedLine&)>& each) {
  const ReadOnlyFile file(path);
  BlockReader reader(file, std::size_t{1} << 20);
  if (from < 1) from = 1;
  const std::int64_t whole = file.size / kRecord;
  // In a 100-byte file whole is 2 and torn is true: from may be 3, which reports the torn tail, or
  // 4, which yields nothing; 5 is refused.
  const bool torn = file.size % kRecord != 0;
  // Checked before any offset is formed from it: 40(from-1) may not fit.
  if (from > whole + (torn ? 1 : 0) + 1)
    throw DataError(path, -1,
                    "--from " + std::to_string(from) + " is beyond the end of the file (" +
                        std::to_string(whole) + " record" + (whole == 1 ? "" : "s") +
                        (torn ? " and a torn tail" : "") + ")");
  begin();
  // With count < 0 a torn tail counts as one more record, so the loop reaches it and throws rather
  // than ending quietly. from + count - 1 could overflow for a huge count, hence the test by
  // subtraction; whole + 1 is then far enough.
  std::int64_t last =
      count < 0 ? whole + (torn ? 1 : 0)
                : (count > std::numeric_limits<std::int64_t>::max() - from ? whole + 1 : from + count - 1);
  for (std::int64_t n = from; n <= last; ++n) {
    const std::int64_t offset = (n - 1) * kRecord;
    if (offset >= file.size) return;
    const std::string_view rec = reader.at(offset, kRecord);
    const unsigned char* p = bytesOf(rec);
    // The size test comes first so that no word is read beyond the view. The trailing word is
    // looked at only in a full record, and a short one with a good leading word goes on to the
    // torn-tail error. Only the framing is tested here, not CODE534 or ZEROREAL.
    if (rec.size() < 4 || wordAt(p) != kBody || (rec.size() == kPackedRecordBytes && wordAt(p + kTrailingAt) != kBody)) {
      const std::string found = rec.size() < 4 ? "bytes " + hexBytes(rec)
                                : wordAt(p) != kBody
                                    ? "leading length word " + std::to_string(wordAt(p))
                                    : "trailing length word " + std::to_string(wordAt(p + kTrailingAt));
      throw DataError(path, offset,
                      "record " + std::to_string(n) + " is no 40-byte line record (" + found +
                          "); 'varnel-tool lines check' locates every such record");
    }
    if (rec.size() < kPackedRecordBytes)
      throw DataError(path, offset,
                      "torn tail: record " + std::to_string(n) + " holds " + std::to_string(rec.size()) +
                          " of its 40 bytes");
    NumberedLine line;
    line.number = n;
    line.offset = offset;
    line.record = decodePackedBody(p + kLengthWordBytes);
    each(line);
  }
}

LineFileReport checkLineFile(const std::string& path,
                             const std::function<void(std::int64_t, std::int64_t)>& progress) {
  const ReadOnlyFile file(path);
  BlockReader reader(file);
  LineFileReport report;
  report.bytes = file.size;
  auto problem = [&](std::int64_t offset, std::int64_t record, std::string what) {
    ++report.problemCount;
    if (report.problems.size() < LineFileReport::kListedProblems)
      report.problems.push_back({offset, record, std::move(what)});
  };

  std::int64_t offset = 0;
  std::int64_t record = 0;
  std::int64_t sinceProgress = 0;
  while (offset < file.size) {
    ++record;
    if (progress && ++sinceProgress == 65536) {
      sinceProgress = 0;
      progress(offset, file.size);
    }
    const std::int64_t left = file.size - offset;
    const std::string_view rec = reader.at(offset, kRecord);
    const unsigned char* p = bytesOf(rec);
    auto label = [record] { return "record " + std::to_string(record) + ": "; };
    if (left < 4) {
      problem(offset, record,
              "torn tail: " + std::to_string(left) + " byte" + (left == 1 ? "" : "s") +
                  " after the last whole record (" + hexBytes(rec) + "), too few for a length word");
      report.uncheckedBytes = left;
      break;
    }
    const std::int32_t lead = wordAt(p);
    if (lead == kBody) {
      if (left < kRecord) {
        problem(offset, record,
                "torn tail: " + label() + "cut short, " + std::to_string(left) +
                    " of its 40 bytes are in the file");
        report.uncheckedBytes = left;
        break;
      }
      const std::int32_t trail = wordAt(p + kTrailingAt);
      // The leading word was right, so the walk still advances 40 bytes and goes on; such a record
      // is counted in neither packedLines nor otherRecords.
      if (trail != kBody) {
        problem(offset, record,
                label() + "trailing length word " + std::to_string(trail) + " (" +
                    hexBytes(rec.substr(kTrailingAt, kLengthWordBytes)) + "), not 32");
      } else if (std::string why = notAPackedLine(p + kLengthWordBytes); !why.empty()) {
        ++report.otherRecords;
        problem(offset, record, label() + "foreign 32-byte record: " + why);
      } else {
        ++report.packedLines;
      }
      offset += kRecord;
      continue;
    }

    // Another length: follow its framing if it holds, so that one foreign
    // record does not hide the rest of the file.
    const std::string leadText =
        "leading length word " + std::to_string(lead) + " (" + hexBytes(rec.substr(0, 4)) + ")";
    const LeadingWord head = decodeLeadingWord(p);
    const std::int64_t magnitude = head.bodyBytes;
    // The sum is 64-bit because a body length near the 32-bit limit plus 8 would overflow. A body
    // of 10 bytes gives 18, with its trailing word at offset + 14.
    const std::int64_t framed = magnitude + 2 * static_cast<std::int64_t>(kLengthWordBytes);
    if (framed <= left) {
      // This call may refill the block and end the life of rec and p, so the message text was
      // built from them beforehand; trail and tail are likewise taken from tw before the next
      // call.
      const std::string_view tw = reader.at(offset + static_cast<std::int64_t>(kLengthWordBytes) + magnitude,
                                            kLengthWordBytes);
      const std::int32_t trail = wordAt(bytesOf(tw));
      const TrailingWord tail = decodeTrailingWord(bytesOf(tw));
      if (tail.bodyBytes == magnitude) {
        std::string what;
        // For an empty body this is the first byte of the trailing word, which is in the file
        // because framed <= left, so first[0] exists.
        const std::string_view first = reader.at(offset + static_cast<std::int64_t>(kLengthWordBytes), 1);
        if (lead == 0)
          what = "foreign record: an empty body (length words 0, 0)";
        else if (!head.continued && isEndFileRecord(magnitude, static_cast<unsigned char>(first[0])))
          what = "an end-file record (body 1a), not a line record";
        else if (head.continued || tail.continuation)
          what = "foreign record: a subrecord of a chained record, " + std::to_string(magnitude) +
                 " body bytes (length words " + std::to_string(lead) + ", " + std::to_string(trail) + ")";
        else
          what = "foreign record: body of " + std::to_string(lead) + " bytes, not 32";
        ++report.otherRecords;
        problem(offset, record, label() + what);
        // After this step offsets need not be multiples of 40, which is why record is counted and
        // not derived from offset.
        offset += framed;
        continue;
      }
      problem(offset, record,
              label() + leadText + " frames no record: the word after that many bytes is " +
                  std::to_string(trail) + "; the remaining " + std::to_string(left) +
                  " bytes are not checked");
    } else {
      problem(offset, record,
              label() + leadText + " frames no record: the file ends first; the remaining " +
                  std::to_string(left) + " bytes are not checked");
    }
    // Both failures end the walk: without a length that holds there is no place to look for the
    // next record.
    report.uncheckedBytes = left;
    break;
  }
  // Also reached after a break and for an empty file, so the caller gets a final call with the
  // full size even when bytes stay unchecked.
  if (progress) progress(file.size, file.size);
  return report;
}

}  // namespace varnel::toolkit
