/*
 * Reads and checks files of 40-byte packed line records, each a 32-byte body between two length
 * words, and measures such a file against a record count. The strict reader throws at the first
 * record that breaks the layout, while the checker walks on past whatever it can frame and gathers
 * its findings in a report. The count builds on that report: the offset of the first finding
 * decides whether the counted records can be matched at all and how many records past them are
 * known to be packed lines. Two small functions turn a record's LINEPOS into a wavelength on a
 * logarithmic grid.
 */
#include "lib/line_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include "app/window.h"
#include "formats/control_record.h"
#include "formats/little_endian.h"
#include "formats/record_framing.h"
#include "lib/command_errors.h"
#include "lib/file_access.h"
#include "lib/file_kind.h"

namespace varnel::toolkit {
namespace {

constexpr auto kBody = static_cast<std::int32_t>(kPackedBodyBytes);
constexpr auto kRecord = static_cast<std::int64_t>(kPackedRecordBytes);
constexpr std::size_t kTrailingAt = kLengthWordBytes + kPackedBodyBytes;

// Needs four readable bytes at p, so callers test the size of a view first.
std::int32_t wordAt(const unsigned char* p) { return loadLe32(p); }

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string hexBytes(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    // Through unsigned char, since a negative char would widen to an int that prints as ffffffxx
    // and overflows b.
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
  // The bits are compared, not the value: -0.0 equals 0.0 but has the bits 0x80000000, and is
  // refused.
  std::memcpy(&zero, &r.ZEROREAL, 4);
  if (r.CODE534 != kCODE534) return "CODE534 is " + std::to_string(r.CODE534) + ", not 534";
  if (zero != 0) return "ZEROREAL has the bits " + hexWord(zero) + ", not 0.0";
  return {};
}

// Whether the bytes are the start of a packed line record: the length word
// 32, CODE534 534, ZEROREAL 0.0, as far as the bytes reach.
bool startsLikePackedLine(std::string_view bytes) {
  // Only the bytes marked in known are compared; those of the other fields may hold anything. A
  // tail of 14 bytes is tested on bytes 0 to 3 (the length word) and on bytes 12 and 13, the first
  // two of CODE534.
  unsigned char model[kPackedRecordBytes] = {};
  bool known[kPackedRecordBytes] = {};
  auto fix = [&](std::size_t at, std::int32_t v) {
    storeLe32(model + at, v);
    std::fill(known + at, known + at + 4, true);
  };
  fix(0, kBody);
  fix(kLengthWordBytes + 8, kCODE534);
  fix(kLengthWordBytes + 28, 0);
  fix(kTrailingAt, kBody);
  for (std::size_t i = 0; i < bytes.size() && i < kPackedRecordBytes; ++i)
    if (known[i] && static_cast<unsigned char>(bytes[i]) != model[i]) return false;
  return true;
}

}  // namespace

// Calls begin once the start is accepted, then each for one record after another. A bad record
// throws when it is reached, so each may already have run for the records before it.
void readPackedLines(const std::string& path, std::int64_t from, std::int64_t count,
                     const std::function<void()>& begin,
                     const std::function<void(const NumberedLine&)>& each) {
  const ReadOnlyFile file(path);
  requireKind(file.fd, path, file.size, FileKind::Line);
  BlockReader reader(file, std::size_t{1} << 20);
  if (from < 1) from = 1;
  const std::int64_t whole = file.size / kRecord;
  // A file of 100 bytes has 2 whole records and a torn third of 20 bytes.
  const bool torn = file.size % kRecord != 0;
  // Checked before any offset is formed from it: 40(from-1) may not fit.
  if (from > whole + (torn ? 1 : 0) + 1)
    throw DataError(path, -1,
                    "--from " + std::to_string(from) + " is beyond the end of the file (" +
                        std::to_string(whole) + " record" + (whole == 1 ? "" : "s") +
                        (torn ? " and a torn tail" : "") + ")");
  begin();
  // A negative count means up to the end, torn tail included, so that the tail is reported. A
  // count so large that from + count would overflow is replaced by whole + 1, which still reaches
  // a torn tail.
  std::int64_t last =
      count < 0 ? whole + (torn ? 1 : 0)
                : (count > std::numeric_limits<std::int64_t>::max() - from ? whole + 1 : from + count - 1);
  for (std::int64_t n = from; n <= last; ++n) {
    const std::int64_t offset = (n - 1) * kRecord;
    // Asking for more records than the file holds is no error; the loop just ends here.
    if (offset >= file.size) return;
    const std::string_view rec = reader.at(offset, kRecord);
    const unsigned char* p = bytesOf(rec);
    // The order matters: the size test guards the read of the leading word, and the trailing word
    // is read only from a full record. A short record with a good leading word passes on to the
    // torn tail error below.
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

LineFileReport checkLineFile(const std::string& path, const Progress& progress) {
  const ReadOnlyFile file(path);
  return checkLineFileOpen(file.fd, path, file.size, progress);
}

// Findings are collected, not thrown. The walk stops at the size passed in, and the caller keeps
// ownership of fd.
LineFileReport checkLineFileOpen(int fd, const std::string& path, std::int64_t size, const Progress& progress) {
  requireKind(fd, path, size, FileKind::Line);
  BlockReader reader(fd, path, size);
  LineFileReport report;
  report.bytes = size;
  // The count covers every finding, while the list stops growing at kListedProblems; callers must
  // take the total from problemCount.
  auto problem = [&](std::int64_t offset, std::int64_t record, std::string what) {
    if (report.problemCount == 0) report.firstProblemOffset = offset;
    ++report.problemCount;
    if (report.problems.size() < LineFileReport::kListedProblems)
      report.problems.push_back({offset, record, std::move(what)});
  };

  std::int64_t offset = 0;
  std::int64_t record = 0;
  std::int64_t sinceProgress = 0;
  while (offset < size) {
    ++record;
    if (progress && ++sinceProgress == 65536) {
      sinceProgress = 0;
      progress(offset, size);
    }
    const std::int64_t left = size - offset;
    const std::string_view rec = reader.at(offset, kRecord);
    const unsigned char* p = bytesOf(rec);
    auto label = [record] { return "record " + std::to_string(record) + ": "; };
    // One to three bytes cannot hold a length word, so this test has to come before wordAt.
    if (left < 4) {
      problem(offset, record,
              "torn tail: " + std::to_string(left) + " byte" + (left == 1 ? "" : "s") +
                  " after the last whole record (" + hexBytes(rec) + "), too few for a length word");
      report.tornTailOffset = offset;
      report.tornTailIsLineStart = startsLikePackedLine(rec);
      report.uncheckedBytes = left;
      break;
    }
    const std::int32_t lead = wordAt(p);
    if (lead == kBody) {
      if (left < kRecord) {
        problem(offset, record,
                "torn tail: " + label() + "cut short, " + std::to_string(left) +
                    " of its 40 bytes are in the file");
        report.tornTailOffset = offset;
        report.tornTailIsLineStart = startsLikePackedLine(rec);
        report.uncheckedBytes = left;
        break;
      }
      const std::int32_t trail = wordAt(p + kTrailingAt);
      // A wrong trailing word still moves the walk on by 40 bytes, as the leading word gave the
      // length. Such a record counts neither as a packed line nor among otherRecords.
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
    // Computed in 64 bits, as the largest 32-bit length plus 8 would overflow. A leading word of
    // 80 frames 88 bytes, with its trailing word expected 84 bytes after the record's start.
    const std::int64_t framed = magnitude + 2 * static_cast<std::int64_t>(kLengthWordBytes);
    if (framed <= left) {
      const std::string_view tw = reader.at(offset + static_cast<std::int64_t>(kLengthWordBytes) + magnitude,
                                            kLengthWordBytes);
      const std::int32_t trail = wordAt(bytesOf(tw));
      const TrailingWord tail = decodeTrailingWord(bytesOf(tw));
      if (tail.bodyBytes == magnitude) {
        std::string what;
        // For an empty body this byte already belongs to the trailing word, which is why lead == 0
        // is tested before the byte is looked at.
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
    // Without a matching trailing word there is no offset at which a next record would begin, so
    // the walk ends here.
    report.uncheckedBytes = left;
    break;
  }
  if (progress) progress(size, size);
  return report;
}

}  // namespace varnel::toolkit

namespace varnel::toolkit {

std::optional<LineGrid> lineGrid(double WLBEG, double RATIOLG) {
  // The end of the window plays no part in the grid.
  if (gridRefusal(WLBEG, RATIOLG) != 0) return std::nullopt;
  // IGRIDBEG comes from the same two values as the ratio, so positions are comparable only within
  // one grid.
  return LineGrid{RATIOLG, gridStart(WLBEG, RATIOLG)};
}

double gridWavelength(const LineGrid& grid, std::int32_t LINEPOS) {
  // The index in 64 bits: LINEPOS + IGRIDBEG - 1 may leave the 32-bit range.
  const std::int64_t index = std::int64_t{LINEPOS} + grid.IGRIDBEG - 1;
  return std::exp(static_cast<double>(index) * grid.RATIOLG);
}

// With NLINES 3 and 220 bytes of which 5 records are whole, countedBytes is 120, tailBytes 100,
// extraRecords 2 and tornBytes 20, and the verdict is More. The early returns that set why leave
// the verdict as LineCount starts it.
LineCount countLines(int fd, const std::string& path, std::int64_t size, std::int32_t nlines,
                     const Progress& progress) {
  LineCount c;
  c.counted = nlines;
  c.report = checkLineFileOpen(fd, path, size, progress);
  const LineFileReport& r = c.report;
  if (nlines < 0) {
    c.why = "NLINES is " + std::to_string(nlines) + ", which counts no records";
    return c;
  }
  c.countedBytes = std::int64_t{nlines} * kRecord;
  // Debris of a cut write is no obstacle; any other finding is.
  const bool onlyTorn = r.problemCount == 0 || (r.problemCount == 1 && r.tornTailOffset >= 0 && r.tornTailIsLineStart);
  if (!onlyTorn) {
    // Findings come in file order, so the front one has the lowest offset.
    const LineFileFinding& f = r.problems.front();
    c.obstacle = "offset " + std::to_string(f.offset) + ": " + f.what;
    if (f.offset < c.countedBytes) {
      c.why = "the counted records are not all packed lines, so NLINES matches no offset";
      return c;
    }
    // What lies past the count is judged by what a run appends, not by its
    // framing alone: the packed line records up to the first finding.
    c.tailFramed = false;
    // Exact, since everything before the first finding was a sound 40-byte record.
    c.wholeRecords = f.offset / kRecord;
  } else {
    c.wholeRecords = r.packedLines;
    c.tornBytes = r.tornTailOffset >= 0 ? size - r.tornTailOffset : 0;
    const std::int64_t wholeBytes = c.wholeRecords * kRecord;
    // Whole records are compared, not bytes: with NLINES 3, a file of 110 bytes has 2 whole
    // records and is Fewer, its torn third not counting.
    if (wholeBytes < c.countedBytes) {
      c.verdict = LineCountVerdict::Fewer;
      return c;
    }
    // A file with the counted records and a torn tail is not Equal; it falls through to More with
    // extraRecords 0.
    if (size == c.countedBytes) {
      c.verdict = LineCountVerdict::Equal;
      return c;
    }
  }
  c.verdict = LineCountVerdict::More;
  c.tailBytes = size - c.countedBytes;
  c.extraRecords = c.wholeRecords - nlines;
  if (c.extraRecords > 0) {
    unsigned char rec[kPackedRecordBytes];
    auto bodyAt = [&](std::int64_t number) {
      // The records are read a second time here, after the check, so a file cut in between shows
      // up as a short read.
      if (readFileAt(fd, path, (number - 1) * kRecord, rec, sizeof rec) != sizeof rec)
        throw DataError(path, (number - 1) * kRecord, "the file became shorter while it was read");
      return decodePackedBody(rec + kLengthWordBytes);
    };
    // With a single extra record both calls read the same one.
    c.firstExtra = bodyAt(std::int64_t{nlines} + 1);
    c.lastExtra = bodyAt(c.wholeRecords);
  }
  return c;
}

}  // namespace varnel::toolkit
