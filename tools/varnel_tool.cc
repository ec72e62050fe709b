// varnel-tool: looks inside the binary files of varnel runs and prepares
// them. Subcommands:
//
//   control show FILE [--full] [--json]     the 15 items of the control record
//   control set FILE NAME=VALUE... [--force] create or edit a control file
//   lines show FILE [--from N] [--count K] [--csv|--json] [--control FILE | --wlbeg X --ratiolg Y]
//   lines check FILE [--control FILE [--list FILE]]  framing of every record; the count against NLINES
//   lines trim FILE --control FILE [--list FILE] [--dry-run] [--cut-bytes N]  cut the lines of a stopped run
//   source info FILE [--window WLBEG WLEND [--air] | --control FILE] [--json]
//   source check FILE                       order of the whole list
//   source generate ...                     a synthetic list (as generate-source)
//
// Exit status 0; 1 when a file stops the command or a check finds a problem;
// 2 for a usage error (one line on stderr). lines check --control: 0 equal,
// 3 more that trim cuts, 4 fewer, 5 more that it does not cut, 6 a run holds
// the files, 1 a problem; source info with a window: the run's status.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/control_record.h"
#include "formats/little_endian.h"
#include "formats/packed_line.h"
#include "formats/source_line.h"
#include "lib/companion_errors.h"
#include "lib/companion_file.h"
#include "lib/companion_generate.h"
#include "lib/companion_json.h"
#include "lib/companion_lines.h"
#include "lib/companion_progress.h"
#include "lib/companion_source.h"
#include "lib/companion_values.h"
#include "lib/control_file.h"
#include "lib/run_holder.h"
#include "lib/window_records.h"
#include "lib/window_tail.h"
#include "app/window.h"
#include "runtime/messages.h"

#ifndef VARNEL_VERSION
// A build that passes no version still compiles, and --version then prints "varnel-tool unknown".
#define VARNEL_VERSION "unknown"
#endif

namespace {

using namespace varnel;
using namespace varnel::toolkit;

// ---- values -------------------------------------------------------------

double parseWavelength(std::string_view what, const std::string& text) {
  double v = 0;
  // An overflow is an infinite wavelength, which the run takes as well.
  if (parseReal(text, v) == ParseResult::Malformed)
    throw UsageError(std::string(what) + ": not a number: '" + text + "'");
  // Sign and size are not judged here: the value goes on to lineGrid or predictWindow, which
  // decide whether a window can start from it.
  return v;
}

// One value as the show commands print it: text (and CSV) and JSON.
struct Shown {
  // Goes out as it stands after NAME= or into a table or CSV cell.
  std::string text;
  // Already JSON syntax, so callers insert it without quoting or escaping.
  std::string json;
};
Shown shown(std::int32_t v) { return {std::to_string(v), std::to_string(v)}; }
// A 32-bit real has its own overload so that it reaches exactDecimal and jsonReal still as a
// float. Widened to a double first, 0.1 would carry the digits 0.100000001490116, which the stored
// item does not hold.
Shown shown(float v) { return {exactDecimal(v), jsonReal(v)}; }
Shown shown(double v) { return {exactDecimal(v), jsonReal(v)}; }

// Text gathers in the caller's buffer and reaches standard output when the caller writes it. The
// format string is checked against the arguments at compile time, and a literal brace, as in the
// JSON texts, must be doubled.
template <typename... T>
void append(fmt::memory_buffer& out, fmt::format_string<T...> format, T&&... args) {
  fmt::format_to(std::back_inserter(out), format, std::forward<T>(args)...);
}

// After what went to standard output, so that the two streams keep their order.
void note(const std::string& text) {
  std::fflush(stdout);
  // Notes go to standard error, so that redirected CSV, JSON or NAME=VALUE output holds nothing
  // but data.
  fmt::print(stderr, "varnel-tool: note: {}\n", text);
}

// ---- control ------------------------------------------------------------

// An element of the control body by the kind its item has in the layout.
Shown shownElement(ItemKind kind, const unsigned char* bytes) {
  // The switch has no default, so a compiler that warns about unhandled enumerators points here
  // when ItemKind gains a kind.
  switch (kind) {
    case ItemKind::Int32: return shown(loadLe<std::int32_t>(bytes));
    case ItemKind::Real32: return shown(loadLe<float>(bytes));
    case ItemKind::Real64: return shown(loadLe<double>(bytes));
  }
  // Reached only by a value outside the enumerators; the item then prints as empty text.
  return {};
}

// Collects the departures from the plain layout that do not stop the reading: a long body, unequal
// length words and bytes after the record. A 4-byte word stands on either side of the body, so
// with a body of 2848 bytes the trailing word is at offset 2852 and the first byte after the
// record at 2856. The offsets are summed in 64 bits because bodyBytes comes from the file and may
// be near the 32-bit limit.
std::vector<std::string> controlNotes(const ControlFileContent& c) {
  std::vector<std::string> notes;
  if (c.bodyBytes > static_cast<std::int32_t>(kControlBodyBytes))
    notes.push_back(fmt::format(
        "body of {} bytes: varnel reads the first 2848 and its rewrite drops the rest", c.bodyBytes));
  if (c.trailingWord != c.bodyBytes)
    notes.push_back(
        fmt::format("offset {}: trailing length word {} differs from the leading word {} "
                    "(varnel does not compare them)",
                    4 + std::int64_t{c.bodyBytes}, c.trailingWord, c.bodyBytes));
  if (c.bytesAfterRecord > 0)
    notes.push_back(
        fmt::format("offset {}: {} bytes follow the record: varnel ignores them and its rewrite "
                    "removes them",
                    8 + std::int64_t{c.bodyBytes}, c.bytesAfterRecord));
  return notes;
}

// Walks the item table and formats into one buffer that is written at the end, so a file that
// loadControlFile refuses leaves no half-printed record. The notes do not affect the status, which
// is 0 whenever the record could be read.
int controlShow(const std::string& path, bool full, bool json) {
  const ControlFileContent c = loadControlFile(path);
  const std::vector<std::string> notes = controlNotes(c);

  fmt::memory_buffer out;
  if (json) append(out, "{{\n  \"file\": {},\n  \"body_bytes\": {},\n  \"items\": {{\n", jsonString(path), c.bodyBytes);
  // In JSON the comma is put before an item, not after it, so the last item needs no special case.
  bool firstItem = true;
  for (const ControlItem& item : kControlItems) {
    if (json) append(out, "{}    \"{}\": ", firstItem ? "" : ",\n", item.name);
    firstItem = false;
    if (!item.isArray()) {
      // Kind and offset both come from the item table; the body is read as raw bytes at that
      // offset, with no struct in between.
      const Shown v = shownElement(item.kind, c.body + item.offset);
      if (json)
        append(out, "{}", v.json);
      else
        append(out, "{}={}\n", item.name, v.text);
      continue;
    }
    // An array: all of it with --full, else how many are zero and the others.
    std::vector<Shown> values;
    // Holds indexes from 0; what is printed is the index plus 1, because the elements are named
    // from [1] in assignments.
    std::vector<std::size_t> nonzero;
    for (std::size_t j = 0; j < item.count; ++j) {
      const unsigned char* at = c.body + item.offset + j * item.elementWidth();
      values.push_back(shownElement(item.kind, at));
      // Zero is judged by the bytes, not by the value. A real -0 compares equal to 0 but has its
      // sign bit set, so it counts among the others and is shown instead of vanishing in the zero
      // count.
      if (std::any_of(at, at + item.elementWidth(), [](unsigned char b) { return b != 0; })) nonzero.push_back(j);
    }
    const std::size_t zero = item.count - nonzero.size();
    if (json) {
      std::vector<std::string> listed;
      // With --full the JSON value is a plain array of the elements. Without it, it is an object
      // with the count, the number of zeros, and the others keyed by their index from 1, so a
      // reader of the JSON has to know which form was asked for.
      if (full) {
        for (const Shown& v : values) listed.push_back(v.json);
        append(out, "{}", jsonList(listed));
      } else {
        JsonObject other;
        for (std::size_t j : nonzero) other.add(std::to_string(j + 1), values[j].json);
        append(out, "{}", JsonObject{}
                              .add("count", std::to_string(item.count))
                              .add("zero", std::to_string(zero))
                              .add("other", other.text())
                              .text());
      }
    } else if (full) {
      // One assignment per element, in the NAME[i]=VALUE form that control set takes; the
      // summaries printed without --full are not assignments.
      for (std::size_t j = 0; j < item.count; ++j) append(out, "{}[{}]={}\n", item.name, j + 1, values[j].text);
    } else if (zero == item.count) {
      append(out, "{}: {} values, all 0\n", item.name, item.count);
    } else {
      append(out, "{}: {} values, {} of them 0;", item.name, item.count, zero);
      // At most eight nonzero elements are listed. With 20 of them the line shows the first 8 and
      // ends "and 12 more".
      constexpr std::size_t kListed = 8;
      const std::size_t listed = std::min(kListed, nonzero.size());
      for (std::size_t k = 0; k < listed; ++k)
        append(out, " {}[{}]={}", item.name, nonzero[k] + 1, values[nonzero[k]].text);
      if (nonzero.size() > listed) append(out, " and {} more (--full lists all)", nonzero.size() - listed);
      append(out, "\n");
    }
  }
  if (json) {
    std::vector<std::string> quoted;
    for (const std::string& n : notes) quoted.push_back(jsonString(n));
    // Closes the items object opened before the loop, then adds the notes, so that the JSON output
    // carries them itself and nothing goes to standard error.
    append(out, "\n  }},\n  \"notes\": {}\n}}\n", jsonList(quoted));
  }
  // The buffer has no terminating zero byte, so it is written by its size.
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (!json)
    for (const std::string& n : notes) note(path + ": " + n);
  return 0;
}


// ---- lines --------------------------------------------------------------

enum class LineFormat { Table, Csv, Json };

// The columns of `lines show`: the eight items of a packed line, each with
// its width in the table.
struct PackedField {
  const char* name;
  // A minimum, not a limit: a longer value is printed whole and pushes the rest of its line to the
  // right.
  int width;
  // A plain function pointer is enough because the lambdas in the table capture nothing, which
  // also lets the table be constexpr.
  Shown (*value)(const PackedLineRecord&);
};
// The order here is the column order of the table, the CSV and the JSON. The first entry must stay
// LINEPOS: linesShow puts the WL column after whichever entry stands first.
constexpr PackedField kPackedFields[] = {
    {"LINEPOS", 11, [](const PackedLineRecord& r) { return shown(r.LINEPOS); }},
    {"FACTOR", 15, [](const PackedLineRecord& r) { return shown(r.FACTOR); }},
    {"CODE534", 8, [](const PackedLineRecord& r) { return shown(r.CODE534); }},
    {"VALUE", 15, [](const PackedLineRecord& r) { return shown(r.VALUE); }},
    {"TERMA", 15, [](const PackedLineRecord& r) { return shown(r.TERMA); }},
    {"TERMB", 15, [](const PackedLineRecord& r) { return shown(r.TERMB); }},
    {"TERMC", 15, [](const PackedLineRecord& r) { return shown(r.TERMC); }},
    {"ZEROREAL", 15, [](const PackedLineRecord& r) { return shown(r.ZEROREAL); }},
};
constexpr int kRecordColumnWidth = 10;

// Hands readPackedLines two callbacks: begin writes the heading and each writes one record.
// Without a grid there is no WL column or key. The reader may throw part way; the Close object
// below then finishes what was begun.
int linesShow(const std::string& path, std::int64_t from, std::int64_t count, LineFormat format,
              const std::optional<LineGrid>& grid) {
  constexpr int kWavelengthWidth = 20;
  // Dereferences the grid without a test, so each use stands behind a check that a grid was given.
  auto wavelength = [&](const PackedLineRecord& r) { return shown(gridWavelength(*grid, r.LINEPOS)); };
  fmt::memory_buffer out;
  auto flush = [&] {
    std::fwrite(out.data(), 1, out.size(), stdout);
    out.clear();
  };
  // Tells Close whether a heading went out. If reading fails before begin is called, it stays
  // false and nothing at all is printed to standard output.
  bool begun = false;
  auto begin = [&] {
    begun = true;
    switch (format) {
      case LineFormat::Table:
        append(out, "{:>{}}", "RECORD", kRecordColumnWidth);
        for (const PackedField& f : kPackedFields) {
          append(out, " {:>{}}", f.name, f.width);
          // The address comparison holds for the first entry alone, which places WL right after
          // LINEPOS. The same test in the heading and in the record lines keeps the columns
          // aligned.
          if (grid && &f == kPackedFields) append(out, " {:>{}}", "WL", kWavelengthWidth);
        }
        append(out, "\n");
        break;
      case LineFormat::Csv:
        append(out, "record");
        for (const PackedField& f : kPackedFields) {
          append(out, ",{}", f.name);
          if (grid && &f == kPackedFields) append(out, ",WL");
        }
        append(out, "\n");
        break;
      // No newline here, because a record brings its own in front of it. An empty range therefore
      // comes out as "[", newline, "]", which is still a valid array.
      case LineFormat::Json: append(out, "["); break;
    }
  };
  bool first = true;
  auto each = [&](const NumberedLine& l) {
    switch (format) {
      case LineFormat::Table:
        append(out, "{:>{}}", l.number, kRecordColumnWidth);
        for (const PackedField& f : kPackedFields) {
          append(out, " {:>{}}", f.value(l.record).text, f.width);
          if (grid && &f == kPackedFields) append(out, " {:>{}}", wavelength(l.record).text, kWavelengthWidth);
        }
        append(out, "\n");
        break;
      case LineFormat::Csv:
        append(out, "{}", l.number);
        for (const PackedField& f : kPackedFields) {
          append(out, ",{}", f.value(l.record).text);
          if (grid && &f == kPackedFields) append(out, ",{}", wavelength(l.record).text);
        }
        append(out, "\n");
        break;
      case LineFormat::Json: {
        JsonObject o;
        o.add("record", std::to_string(l.number));
        for (const PackedField& f : kPackedFields) {
          o.add(f.name, f.value(l.record).json);
          if (grid && &f == kPackedFields) o.add("WL", wavelength(l.record).json);
        }
        // Comma and newline precede the object: the first record gives newline and object, a later
        // one comma, newline and object. No trailing comma is left, wherever the reading stops.
        append(out, "{}\n{}", first ? "" : ",", o.text());
        break;
      }
    }
    first = false;
    // Writes out once more than 65536 bytes have gathered, so a long line file does not have to
    // fit in memory as text.
    if (out.size() > (std::size_t{1} << 16)) flush();
  };
  // What was read before a bad record is printed, and a JSON array closed.
  struct Close {
    LineFormat format;
    // A reference, because the object is built before begin has run and must see the value at the
    // end.
    const bool& begun;
    fmt::memory_buffer& buffer;
    decltype(flush)& f;
    // Runs on the normal return as well as when an exception leaves the function, and is the place
    // where the last part of the buffer is written. The object is declared after the buffer and
    // the lambda it refers to, so it is destroyed before them.
    ~Close() {
      // Without this test a file that cannot be opened would yield a lone "]" in JSON format.
      if (!begun) return;
      if (format == LineFormat::Json) append(buffer, "\n]\n");
      f();
    }
  } close{format, begun, out, flush};
  readPackedLines(path, from, count, begin, each);
  return 0;
}

// The report lists a limited number of findings but counts them all, so the remainder is the
// difference: 25 problems with 20 listed end in "and 5 more problems".
void printProblems(const std::string& path, const LineFileReport& report) {
  for (const LineFileFinding& f : report.problems) fmt::print("{}: offset {}: {}\n", path, f.offset, f.what);
  if (report.problemCount > static_cast<std::int64_t>(report.problems.size()))
    fmt::print("{}: ... and {} more problems\n", path,
               report.problemCount - static_cast<std::int64_t>(report.problems.size()));
}

// Checks the framing alone, with no control file to compare against. The status depends on
// problemCount; bytes left unchecked at the end are mentioned in the summary but do not by
// themselves turn it into 1.
int linesCheck(const std::string& path) {
  ProgressDisplay progress("checking " + path);
  const LineFileReport report =
      checkLineFile(path, [&](std::int64_t done, std::int64_t total) { progress.update(done, total); });
  // The progress display is taken off before anything is printed, so that its line does not mix
  // with the results.
  progress.erase();
  printProblems(path, report);
  std::string summary = fmt::format("{}: {} packed line record{}", path, report.packedLines,
                                    report.packedLines == 1 ? "" : "s");
  if (report.otherRecords > 0)
    summary += fmt::format(", {} other record{}", report.otherRecords, report.otherRecords == 1 ? "" : "s");
  summary += fmt::format(" ({} bytes)", report.bytes);
  if (report.uncheckedBytes > 0)
    summary += fmt::format(", {} byte{} at the end unchecked", report.uncheckedBytes,
                           report.uncheckedBytes == 1 ? "" : "s");
  if (report.problemCount == 0)
    summary += ": framing intact";
  else
    summary += fmt::format(": {} problem{}", report.problemCount, report.problemCount == 1 ? "" : "s");
  fmt::print("{}\n", summary);
  return report.problemCount == 0 ? 0 : 1;
}

// Statuses of `lines check --control`.
constexpr int kLinesEqual = 0;
// These statuses start at 3 because 1 and 2 already mean a problem and a usage error in every
// subcommand.
constexpr int kLinesMore = 3;      // and `lines trim` cuts them
constexpr int kLinesFewer = 4;
constexpr int kLinesUncut = 5;     // more, which `lines trim` does not cut
constexpr int kLinesProvisional = 6;  // a run holds the line file or the control file

// The record size as a signed 64-bit number, so that offsets and byte counts can be divided by it
// and subtracted without a switch to unsigned arithmetic.
constexpr auto kRecordBytes = static_cast<std::int64_t>(kPackedRecordBytes);

std::string records(std::int64_t n) { return fmt::format("{} record{}", n, n == 1 ? "" : "s"); }
std::string linesText(std::int64_t n) { return fmt::format("{} line{}", n, n == 1 ? "" : "s"); }
// Both ends are included and records count from 1.
std::string span(std::int64_t first, std::int64_t last) {
  return first == last ? fmt::format("record {}", first) : fmt::format("records {} to {}", first, last);
}

// The records beyond the count and a torn tail after them, with the
// wavelengths of the first and last on the control record's grid.
// `onGrid` false: the records are known to be no lines of the control
// record's window, whose grid would give them wavelengths they do not have.
std::string beyondTheCount(const LineCount& n, const ControlRecord& control, bool onGrid = true) {
  std::string text;
  if (n.extraRecords > 0) {
    // The counted records come first in the file, so with 100 counted and 3 extra the text is
    // "records 101 to 103".
    text = span(n.counted + 1, n.counted + n.extraRecords);
    if (const std::optional<LineGrid> grid = lineGrid(control.WLBEG, control.RATIOLG); grid && onGrid) {
      // Relies on countLines setting firstExtra, and lastExtra further down, whenever extraRecords
      // is above 0.
      const std::string first = exactDecimal(gridWavelength(*grid, n.firstExtra->LINEPOS));
      if (n.extraRecords == 1)
        text += fmt::format(" ({} nm)", first);
      else
        text += fmt::format(" ({} to {} nm)", first, exactDecimal(gridWavelength(*grid, n.lastExtra->LINEPOS)));
    }
  }
  if (n.tornBytes > 0)
    text += fmt::format("{}a torn record of {} byte{}", text.empty() ? "" : " and ", n.tornBytes,
                        n.tornBytes == 1 ? "" : "s");
  // An unframed tail may still begin with whole records. They were named above, so their bytes are
  // taken off: a tail of 130 bytes with 3 extra records of 40 bytes leaves 10 other bytes.
  if (!n.tailFramed) {
    const std::int64_t other = n.tailBytes - n.extraRecords * kRecordBytes;
    text += fmt::format("{}{} byte{} that are no packed line records ({})", text.empty() ? "" : " and ", other,
                        other == 1 ? "" : "s", n.obstacle);
  }
  return text;
}

// Describes the whole file, counted records included, while beyondTheCount describes what lies
// past the count. The same subtraction gives the bytes that belong to no record, here without
// naming the obstacle.
std::string heldText(const LineCount& n) {
  std::string text = fmt::format("{} packed line {}", n.wholeRecords, n.wholeRecords == 1 ? "record" : "records");
  if (n.tornBytes > 0) text += fmt::format(" and a torn record of {} byte{}", n.tornBytes, n.tornBytes == 1 ? "" : "s");
  if (!n.tailFramed) {
    const std::int64_t other = n.tailBytes - n.extraRecords * kRecordBytes;
    text += fmt::format(" and {} other byte{}", other, other == 1 ? "" : "s");
  }
  return text;
}

// What the bytes past the count are against the window a run of the
// control file appends, and whether `lines trim` cuts them.
struct TailVerdict {
  // False unless a case sets it, so a tail that no case recognises is left alone. In judgeTail
  // just two shapes set it: the start of the window and the whole of it.
  bool cut = false;
  std::string what;    // what the records are
  std::string advice;  // what to do instead, when they are not cut
  // The first record past the count is known to be none of the window's.
  bool otherGrid = false;
};

// The window's line J that the file does not hold where it should.
std::string mismatchText(const TailMatch& m, const ControlRecord& control) {
  // Integer division takes any offset inside a record to that record, and 1 is added because
  // records count from 1: offset 80 and offset 95 both give record 3.
  const std::int64_t record = m.mismatchOffset / kRecordBytes + 1;
  // Zero bytes are looked at before the LINEPOS comparison: a zeroed record would otherwise be
  // reported as a line with LINEPOS 0, though it holds no line.
  if (m.zeroBytes > 0)
    return fmt::format("the {} byte{} from offset {} ({}record {} on) are zero bytes, what a crash leaves where "
                       "writes never reached the disk, not the bytes of the window's line {}",
                       m.zeroBytes, m.zeroBytes == 1 ? "" : "s", m.zeroOffset,
                       m.zeroOffset == m.mismatchOffset ? "" : fmt::format("byte {} of ", m.mismatchByte + 1),
                       record, m.windowRecord);
  const std::optional<LineGrid> grid = lineGrid(control.WLBEG, control.RATIOLG);
  // The record found may lie on another grid: only the expected one has a wavelength here.
  if (m.found && m.expected && m.found->LINEPOS != m.expected->LINEPOS && grid)
    return fmt::format("record {} holds LINEPOS {} where the window's line {} holds LINEPOS {} ({} nm)", record,
                       m.found->LINEPOS, m.windowRecord, m.expected->LINEPOS,
                       exactDecimal(gridWavelength(*grid, m.expected->LINEPOS)));
  // The fallback when the two LINEPOS are equal, when one of the records is not available or when
  // there is no grid. mismatchByte counts from 0 and is printed from 1.
  return fmt::format("record {} differs from the window's line {} at its byte {}", record, m.windowRecord,
                     m.mismatchByte + 1);
}

// The records of a stretch of `bytes` from `offset`: "records A to B" and a
// torn record after them.
std::string stretchText(std::int64_t offset, std::int64_t bytes) {
  // Expects offset on a record boundary. Offset 80 and 100 bytes give first 3, whole 2 and torn
  // 20: "records 3 to 4 and the first 20 bytes of record 5".
  const std::int64_t first = offset / kRecordBytes + 1, whole = bytes / kRecordBytes, torn = bytes % kRecordBytes;
  // A stretch shorter than a record has no whole one, and the text is then the torn part alone.
  std::string text = whole > 0 ? span(first, first + whole - 1) : "";
  if (torn > 0) text += fmt::format("{}the first {} bytes of record {}", text.empty() ? "" : " and ", torn, first + whole);
  return text;
}

// Turns the outcome of the comparison into a verdict and words, without touching the files. The
// order matters: a given reason ends it at once, so the match may then be an empty one; a counted
// rerun comes next; the shape of the tail is judged last.
TailVerdict judgeTail(const TailMatch& m, const std::optional<TailMatch>& rerun, const LineCount& n,
                      const std::string& path, const std::string& controlPath, const ControlRecord& control,
                      const std::string& why) {
  TailVerdict v;
  const std::string window = "the window that " + controlPath + " names";
  const std::string guide = "see \"Lines past the count\" in the user's guide";
  // Names the bytes past the count exactly, because linesTrim accepts --cut-bytes only when it
  // equals that number.
  const std::string cutAll = fmt::format("'varnel-tool lines trim {} --control {} --cut-bytes {}'", path,
                                         controlPath, n.tailBytes);
  if (!why.empty()) {
    v.what = why;
    v.advice = guide;
    return v;
  }
  if (rerun) {
    // A run stopped after k lines and a second one appended the whole window of N lines behind
    // them. With 1000 records before, k 20 and N 50, records 1001 to 1020 are the stopped run's
    // and 1021 to 1070 the second run's, while NLINES says 1050, which is 20 short of the file.
    const std::int64_t k = rerun->runs[0] / kRecordBytes, N = rerun->runs[1] / kRecordBytes;
    const std::int64_t before = rerun->from / kRecordBytes;
    v.what = fmt::format("{} are the first {} of {}, left by a run of it that stopped, and {} the whole window "
                         "again, of a run made on top of them without a trim between; NLINES {} counts the {} "
                         "before them and that run's {}, {} short of the file",
                         span(before + 1, before + k), linesText(k), window,
                         span(before + k + 1, before + k + N), n.counted, records(before), linesText(N),
                         records(k));
    // The count must be lowered before the trim. In the example above, NLINES 1050 leaves 800
    // bytes past the count; with NLINES 1000 it is the 70 records of both runs, 2800 bytes, and
    // that is the number the command confirms.
    v.advice = fmt::format("to go back to the {} records before them: 'varnel-tool control set {} NLINES={}', "
                           "then 'varnel-tool lines trim {} --control {} --cut-bytes {}', then run the window again",
                           before, controlPath, before, path, controlPath, (k + N) * kRecordBytes);
    return v;
  }
  switch (m.shape) {
    case TailShape::WindowStart: {
      v.cut = true;
      // A tail of 100 bytes is 2 whole lines and 20 bytes of the third. The torn part is part of
      // the match, so it is cut with the rest.
      const std::int64_t whole = n.tailBytes / kRecordBytes, torn = n.tailBytes % kRecordBytes;
      v.what = whole > 0 ? fmt::format("the first {} of {}", linesText(whole), window)
                         : "the start of the first line of " + window;
      // Added only after whole lines; with none, the text above already speaks of the start of the
      // first line.
      if (torn > 0 && whole > 0) v.what += fmt::format(" and the start of its line {}", whole + 1);
      v.what += ", as a run of it appends them: what a run that stopped part way leaves";
      return v;
    }
    case TailShape::NoLines: break;  // told by `why`
    case TailShape::WholeWindow:
      // What a run leaves that appended its last line and then stopped, or
      // lost its count to a crash, before it rewrote the control record: the
      // bytes cannot be told from those of a run that counted them in another
      // control file, but they are this window's records, as a rerun gives
      // them back.
      v.cut = true;
      v.what = fmt::format("they are the whole of {}, all {}, as a run of it appends them: what a run that "
                           "stopped before it counted them leaves",
                           window, linesText(m.windowRecords));
      return v;
    case TailShape::WindowThenMore:
      // The first stretch matched the whole window, and what remains is the size less its start
      // and length: a size of 5000, a start at 4000 and a stretch of 800 leave 200 bytes. One run
      // cannot have left them, so the tail is not cut.
      v.what = fmt::format("{} are the whole of {} ({}), and {} more byte{} follow{}: not what a run of it leaves",
                           stretchText(m.from, m.runs[0]), window, linesText(m.windowRecords),
                           m.size - m.from - m.runs[0], m.size - m.from - m.runs[0] == 1 ? "" : "s",
                           m.runCount > 1 ? " (the window again from its start)" : "");
      break;
    case TailShape::RestartedWindow:
      // The first stretch is the part left by the stopped run and the rest is the window begun
      // again. Three stretches mean that it was begun again twice, hence the count less 1.
      v.what = fmt::format("{} are the first {} of {}, and {} the window again from its start{}: a run of it "
                           "was made on top of one that stopped, without a trim between",
                           stretchText(m.from, m.runs[0]), linesText(m.runs[0] / kRecordBytes), window,
                           stretchText(m.from + m.runs[0], m.size - m.from - m.runs[0]),
                           m.runCount > 2 ? fmt::format(", {} times", m.runCount - 1) : "");
      // Going back to the count loses nothing that the rerun does not append again, but the user
      // has to confirm it through --cut-bytes.
      v.advice = "to go back to the count: " + cutAll + ", then run the window again";
      return v;
    case TailShape::NotWindowStart:
      // No run of window lines was found at the count, so the first record there is not the
      // window's. The caller then leaves out its wavelength, which this grid would give wrongly.
      v.otherGrid = m.runs.empty();
      if (m.runs.empty())
        v.what = fmt::format("they are not the start of {}: {}", window, mismatchText(m, control));
      else
        v.what = fmt::format("{} are the first {} of {}, but {}", stretchText(m.from, m.runs[0]),
                             linesText(m.runs[0] / kRecordBytes), window, mismatchText(m, control));
      // Zero bytes hold no line: what lies past the count is at most the
      // window's beginning, which a rerun appends again.
      if (m.zeroBytes > 0 && m.zeroOffset + m.zeroBytes == m.size) {
        // Applies only when the zeros reach the end of the file; with other bytes behind them the
        // general advice stands. The verdict stays uncut, so a plain trim still refuses.
        v.advice = "nothing past the count holds more than a rerun appends: cut it with " + cutAll +
                   ", then run the window again";
        return v;
      }
      break;
  }
  // Shared by the cases that break out of the switch: no particular command can be recommended for
  // them, and the guide is named instead.
  v.advice = guide;
  return v;
}

// Computes the window's records from the source list and compares the bytes past the count with
// them, then lets judgeTail word the result. Used by both lines check and lines trim, so that what
// the first reports as cut is decided by the same rule in the second.
TailVerdict tailVerdict(int fd, const std::string& path, std::int64_t size, const LineCount& n,
                        const std::string& controlPath, const ControlRecord& control,
                        const std::optional<std::string>& listOption, int controlFd) {
  // The list the run would read; without it nothing can be shown.
  std::optional<WindowRecords> window;
  // Declared outside the try block, as is the window, because both are needed after it.
  std::string listPath;
  try {
    listPath = runListPath(listOption);
    window.emplace(listPath, control);
  } catch (const DataError& e) {
    // An unreadable list is no failure of the command: it becomes a verdict that cannot be cut.
    // lines check thus still reports its count and ends with status 5, and lines trim refuses with
    // the reason.
    return judgeTail({}, std::nullopt, n, path, controlPath, control,
                     fmt::format("the list cannot be read ({}), so nothing shows that they are lines of the window "
                                 "that {} names{}",
                                 e.what(), controlPath, listOption ? "" : " (--list names the list)"));
  }
  WindowRecords& w = *window;
  struct stat ls {};
  const bool known = ::fstat(w.list.fd, &ls) == 0;
  // Device and inode are compared instead of names, so the mistake of naming the line file or the
  // control file as the list is noticed through a link or another spelling of the path too.
  for (const auto& [otherFd, name] : {std::pair{fd, &path}, std::pair{controlFd, &controlPath}}) {
    struct stat st {};
    if (known && ::fstat(otherFd, &st) == 0 && st.st_dev == ls.st_dev && st.st_ino == ls.st_ino)
      throw DataError(listPath, -1, "is " + *name + " itself, not the list");
  }
  // The variable hides the functions named shown for the rest of this function.
  ProgressDisplay shown("comparing " + path + " with the window of " + controlPath);
  const Progress progress = [&](std::int64_t done, std::int64_t total) { shown.update(done, total); };
  // The comparison starts at the end of the counted records; the counted ones are not compared
  // here.
  const TailMatch m = matchWindowTail(fd, path, size, n.countedBytes, w, progress);
  if (m.shape == TailShape::NoLines) {
    TailVerdict v = judgeTail(m, std::nullopt, n, path, controlPath, control,
                              fmt::format("a run of {} appends no lines{}, so they are none of its lines",
                                          controlPath, w.appendsNothing.empty() ? "" : " (" + w.appendsNothing + ")"));
    // A run that appends nothing has no lines, so the records past the count get no wavelengths
    // from its grid.
    v.otherGrid = true;
    return v;
  }
  std::optional<TailMatch> rerun;
  if (m.shape == TailShape::NotWindowStart && m.runs.empty())
    rerun = matchCountedRerun(fd, path, size, static_cast<std::int32_t>(n.counted), w, progress);
  shown.erase();
  return judgeTail(m, rerun, n, path, controlPath, control, "");
}

// "a varnel run or a varnel-tool command holds A and B" (the locks of
// both name no process), or "process P holds A and B" for a lock that
// names one, each file with its own process when they differ.
std::string holdersText(const std::vector<std::pair<std::string, LockHolderInfo>>& held) {
  // Expects one or two entries. A pid of 0 or less stands for a lock that names no process; two
  // such locks with equal values are treated as one holder.
  const bool one = held.size() == 1 || held[0].second.pid == held[1].second.pid;
  std::string files;
  for (const auto& [file, h] : held) {
    files += files.empty() ? "" : " and ";
    files += file;
    // With two different holders the process goes beside its file: "a varnel run or a varnel-tool
    // command holds A (process 12) and B (process 34)".
    if (!one && h.pid > 0) files += fmt::format(" (process {})", h.pid);
  }
  const pid_t pid = held[0].second.pid;
  return one && pid > 0 ? fmt::format("process {} holds {}", pid, files)
                        : "a varnel run or a varnel-tool command holds " + files;
}

// Compares the record count with NLINES and, when there are more, asks tailVerdict what the
// surplus is. A held file does not stop the command but makes its answer provisional.
int linesCheckCount(const std::string& path, const std::string& controlPath,
                    const std::optional<std::string>& listOption) {
  const ReadOnlyFile controlFile(controlPath);
  // Read through the open descriptor, the same one whose lock is asked about below, so both
  // concern one file even if the path is replaced meanwhile.
  const ControlFileContent control = readControlFileHead(controlFile.fd, controlPath, controlFile.size);
  const ReadOnlyFile file(path);
  // A run appends to the line file and rewrites the control file while it
  // holds them: whatever is read now may be gone a moment later.
  std::vector<std::pair<std::string, LockHolderInfo>> held;
  if (const auto h = runLockHolder(file.fd)) held.emplace_back(path, *h);
  if (const auto h = runLockHolder(controlFile.fd)) held.emplace_back(controlPath, *h);
  ProgressDisplay progress("checking " + path);
  const LineCount n = countLines(file.fd, path, file.size, control.record.NLINES,
                                 [&](std::int64_t done, std::int64_t total) { progress.update(done, total); });
  progress.erase();
  // Comes before the verdicts: while another process may be writing, a surplus or a shortage can
  // be a passing state, so no tail is judged and status 6 is returned whatever was counted.
  if (!held.empty()) {
    // A damaged file has no count to compare with NLINES, so only the notice about the holder is
    // printed.
    if (n.verdict != LineCountVerdict::Damaged)
      fmt::print("{}: {}; {} counts {} (NLINES)\n", path, heldText(n), controlPath, n.counted);
    fmt::print("{}: {}: it may be appending, counting or cutting now, so this result is provisional; check "
               "again when it has ended\n",
               path, holdersText(held));
    return kLinesProvisional;
  }
  switch (n.verdict) {
    case LineCountVerdict::Equal:
      fmt::print("{}: {}, as {} counts (NLINES)\n", path, heldText(n), controlPath);
      return kLinesEqual;
    case LineCountVerdict::More: {
      fmt::print("{}: {}; {} counts {} (NLINES)\n", path, heldText(n), controlPath, n.counted);
      // The tail is judged before its description is printed, because the verdict decides whether
      // wavelengths may be shown.
      const TailVerdict v =
          tailVerdict(file.fd, path, file.size, n, controlPath, control.record, listOption, controlFile.fd);
      fmt::print("{}: offset {}: beyond the count: {}: {}{}\n", path, n.countedBytes,
                 beyondTheCount(n, control.record, !v.otherGrid),
                 v.what, v.cut ? " ('varnel-tool lines trim' cuts them)" : "; 'varnel-tool lines trim' does not cut them; " + v.advice);
      return v.cut ? kLinesMore : kLinesUncut;
    }
    case LineCountVerdict::Fewer:
      // With 100 counted and 90 whole records the line ends "10 more than the file holds"; a torn
      // record is mentioned but not counted.
      fmt::print("{}: {}; {} counts {} (NLINES), {} more than the file holds\n", path, heldText(n), controlPath,
                 n.counted, n.counted - n.wholeRecords);
      return kLinesFewer;
    case LineCountVerdict::Damaged: break;
  }
  // Left for a file whose records cannot be counted up to NLINES: the findings come first, then
  // why the comparison is impossible.
  printProblems(path, n.report);
  fmt::print("{}: NLINES {} of {} cannot be compared: {}\n", path, n.counted, controlPath, n.why);
  return 1;
}

// Takes both locks, counts, decides and cuts, in that order, and holds the locks until it returns.
// Each refusal is an exception thrown before the one call that changes the line file.
int linesTrim(const std::string& path, const std::string& controlPath, bool dryRun,
              const std::optional<std::string>& listOption, std::optional<std::int64_t> cutBytes) {
  // The control file first, so that no run can start between the count and
  // the cut: a run connects the line file, then the control file, and
  // either lock held here makes it fail before it writes.
  LockedFile control(controlPath);
  // The lock object reports an absent file through missing() instead of throwing, so the message
  // is made from ENOENT itself and not from an errno that later calls may have changed.
  if (control.missing()) throw DataError(controlPath, -1, "cannot open: " + std::string(std::strerror(ENOENT)));
  // NLINES is read under the lock and so is the value that still holds when the file is cut.
  const ControlFileContent c = readControlFileHead(control.fd, controlPath, control.size);
  // Before the second lock, which the first would refuse: two opens of one
  // file hold two locks that conflict.
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == control.device &&
                         static_cast<std::uint64_t>(st.st_ino) == control.inode)
    throw DataError(path, -1, "is the control file " + controlPath + " itself");
  LockedFile lines(path);
  if (lines.missing()) throw DataError(path, -1, "cannot open: " + std::string(std::strerror(ENOENT)));
  // Repeats the comparison on the file that was really opened: the path may have come to name
  // another file since the stat above.
  if (lines.device == control.device && lines.inode == control.inode)
    throw DataError(path, -1, "is the control file " + controlPath + " itself");
  ProgressDisplay progress("checking " + path);
  const LineCount n = countLines(lines.fd, path, lines.size, c.record.NLINES,
                                 [&](std::int64_t done, std::int64_t total) { progress.update(done, total); });
  progress.erase();
  switch (n.verdict) {
    case LineCountVerdict::Equal:
      // A byte count given to confirm a cut must describe what is there. With nothing past the
      // count, any number but 0 is an error instead of a quiet success, which would hide that the
      // files are not as the user believed.
      if (cutBytes && *cutBytes != 0)
        throw DataError(path, -1,
                        fmt::format("holds {}, as {} counts (NLINES): no bytes lie past the count, not the {} "
                                    "that --cut-bytes confirms: nothing cut",
                                    heldText(n), controlPath, *cutBytes));
      fmt::print("{}: {}, as {} counts (NLINES): nothing to cut\n", path, heldText(n), controlPath);
      return 0;
    case LineCountVerdict::Fewer:
      // Nothing lies past the count, and the missing records cannot be supplied by a cut.
      throw DataError(path, -1,
                      fmt::format("holds {}, fewer than the {} that NLINES of {} counts: nothing cut",
                                  heldText(n), n.counted, controlPath));
    case LineCountVerdict::Damaged:
      // As long as the counted records cannot be matched, the place of the cut is not known
      // either; even --cut-bytes does not get past this case.
      throw DataError(path, -1,
                      fmt::format("{}NLINES {} of {} cannot be matched: {}: nothing cut",
                                  n.obstacle.empty() ? "" : n.obstacle + ": ", n.counted, controlPath, n.why));
    // The one verdict that goes on to the cut.
    case LineCountVerdict::More: break;
  }
  std::string what;
  // A given byte count replaces the comparison: the source list is not opened at all, and the
  // exact number is what stands between the request and the cut.
  if (cutBytes) {
    const std::string beyond = beyondTheCount(n, c.record);
    // The user's own judgement of bytes the tool cannot show to be a
    // window's start: it must name exactly what lies there now.
    if (*cutBytes != n.tailBytes)
      throw DataError(path, -1,
                      fmt::format("offset {}: beyond the count: {}: {} bytes, not the {} that --cut-bytes confirms: "
                                  "nothing cut",
                                  n.countedBytes, beyond, n.tailBytes, *cutBytes));
    what = fmt::format("{} bytes from offset {}: {}, as --cut-bytes confirms", n.tailBytes, n.countedBytes, beyond);
  } else {
    const TailVerdict v = tailVerdict(lines.fd, path, lines.size, n, controlPath, c.record, listOption, control.fd);
    const std::string beyond = beyondTheCount(n, c.record, !v.otherGrid);
    // The offset passed here is the start of the tail; the refusals that concern a whole file pass
    // -1 instead.
    if (!v.cut)
      throw DataError(path, n.countedBytes,
                      fmt::format("beyond the count: {}: {}: nothing cut; {}", beyond, v.what, v.advice));
    what = fmt::format("{} bytes from offset {}: {}, {}", n.tailBytes, n.countedBytes, beyond, v.what);
  }
  // Tested after every refusal and with both locks held, so a dry run fails in the same cases as a
  // real one and describes the very cut it would make.
  if (dryRun) {
    fmt::print("{}: would cut {}; {} bytes ({}) would remain; nothing changed (--dry-run)\n", path, what,
               n.countedBytes, records(n.counted));
    return 0;
  }
  // The single step that changes the line file. The length kept is that of the counted records, so
  // the control file needs no edit afterwards.
  lines.cutTo(n.countedBytes);
  fmt::print("{}: cut {}; {} bytes ({}) remain, as {} counts (NLINES)\n", path, what, n.countedBytes,
             records(n.counted), controlPath);
  return 0;
}

// ---- source -------------------------------------------------------------

constexpr auto kSourceBytes = static_cast<std::int64_t>(kSourceRecordBytes);

// The items of a source record, as `source info --json` shows them.
struct SourceField {
  const char* name;
  // One return type for all items; the braces around the narrower ones allow widening only, so a
  // type too large for it would not compile.
  std::int32_t (*value)(const SourceLineRecord&);
};
constexpr SourceField kSourceFields[] = {
    {"KWL", [](const SourceLineRecord& r) { return r.KWL; }},
    {"KVALUE", [](const SourceLineRecord& r) { return std::int32_t{r.KVALUE}; }},
    {"KLOGF", [](const SourceLineRecord& r) { return std::int32_t{r.KLOGF}; }},
};

std::string recordText(std::int64_t number, const SourceLineRecord& r) {
  return fmt::format("record {}: KWL {}, {} nm (vacuum)", number, r.KWL,
                     exactDecimal(sourceWavelength(r.KWL)));
}

// What the run's diagnostic says about the record, from its message table.
std::string refusalText(int status) {
  // A status without an entry in the table gives an empty text, and the caller's parentheses then
  // stay empty.
  const DiagnosticMessage* m = findMessage(status);
  return m != nullptr ? m->subject : "";
}

// What varnel will make of the window items that the assignments name, by
// the run's own rule (windowRefusal), each judged apart from the items not
// named: a file may be filled in over several commands.
std::vector<std::string> windowWarnings(const ControlRecord& r, const std::vector<std::string>& assignments) {
  // Compares the part before '=' exactly. An assignment without '=' is compared whole, since find
  // then returns npos.
  auto named = [&](std::string_view item) {
    return std::any_of(assignments.begin(), assignments.end(), [&](const std::string& a) {
      return std::string_view(a).substr(0, a.find('=')) == item;
    });
  };
  const bool wlbeg = named("WLBEG"), wlend = named("WLEND"), ratiolg = named("RATIOLG");
  const std::string WLBEG = exactDecimal(r.WLBEG), WLEND = exactDecimal(r.WLEND),
                    RATIOLG = exactDecimal(r.RATIOLG);
  std::vector<std::string> warnings;
  // Takes the status from the caller, so the number shown is the one windowRefusal gave for the
  // values named in the text.
  auto refused = [&](const std::string& what, int status) {
    warnings.push_back(fmt::format("{}: varnel refuses it and stops with status {} ({})", what, status,
                                   refusalText(status)));
  };
  // Each item is tried beside neutral values, 1.0 for WLBEG and RATIOLG and 0.0 for WLEND, so a
  // refusal can be blamed on that item alone. WLBEG=-5 is tried as (-5, 0, 1).
  const bool startOk = windowRefusal(r.WLBEG, 0.0, 1.0) == 0, stepOk = windowRefusal(1.0, 0.0, r.RATIOLG) == 0;
  if (wlbeg && !startOk) refused("WLBEG=" + WLBEG, windowRefusal(r.WLBEG, 0.0, 1.0));
  if (ratiolg && !stepOk) refused("RATIOLG=" + RATIOLG, windowRefusal(1.0, 0.0, r.RATIOLG));
  // The pair is tried when both pass alone, which avoids a second warning for the same fault. In a
  // new file with just WLBEG named, RATIOLG is still 0 and fails alone, so the pair waits until
  // RATIOLG is set.
  if ((wlbeg || ratiolg) && startOk && stepOk && windowRefusal(r.WLBEG, 0.0, r.RATIOLG) != 0)
    refused("WLBEG=" + WLBEG + " with RATIOLG=" + RATIOLG, windowRefusal(r.WLBEG, 0.0, r.RATIOLG));
  // A NaN WLEND is reported here and not as a reversed window below, because a comparison with NaN
  // is false.
  if (wlend && windowRefusal(1.0, r.WLEND, 1.0) != 0) refused("WLEND=" + WLEND, windowRefusal(1.0, r.WLEND, 1.0));
  // The order of the two ends only when both are named and WLEND is not 0:
  // a file filled in over several commands, or copied from one that was,
  // holds WLEND 0 until the window end is set.
  if (wlbeg && wlend && r.WLEND != 0.0 && r.WLEND < r.WLBEG)
    warnings.push_back(fmt::format("WLEND={} lies below WLBEG={}: a reversed window (the run stops at the first "
                                   "line above WLEND + 1)",
                                   WLEND, WLBEG));
  return warnings;
}

// The values are judged inside setControlItems, on the record as it will be after the assignments.
// Throwing from the callback is what keeps the file unchanged; with --force the same findings
// become warnings.
int controlSet(const std::string& path, const std::vector<std::string>& assignments, bool force) {
  // Lives outside the callback because the warnings are printed after the write.
  std::vector<std::string> warnings;
  setControlItems(path, assignments, [&](const ControlRecord& r) {
    warnings = windowWarnings(r, assignments);
    if (!warnings.empty() && !force) {
      std::string all;
      // Joined into one line, since an error is reported as a single line on standard error.
      for (const std::string& w : warnings) all += (all.empty() ? "" : "; ") + w;
      throw DataError(path, -1, all + "; nothing changed (--force writes it all the same)");
    }
  });
  // Reached with warnings only under --force, and only once the write has succeeded.
  for (const std::string& w : warnings) fmt::print(stderr, "varnel-tool: warning: {}: {}\n", path, w);
  return 0;
}

// Prints the window, then the steps of the run in their order: search, start, end, appended lines.
// A refused window or one beside the list ends after the reason, because there is no start record
// to speak of.
void printWindowText(const WindowPrediction& p, const WindowRequest& w, fmt::memory_buffer& out) {
  append(out,
         "window:  WLBEG {} to WLEND {} nm, {} (IFVAC {}); the run compares with WLMIN {} and WLMAX {}\n",
         exactDecimal(w.WLBEG), exactDecimal(w.WLEND), p.air ? "air" : "vacuum", w.IFVAC,
         exactDecimal(p.WLMIN), exactDecimal(p.WLMAX));
  switch (p.outcome) {
    case WindowOutcome::Refused:
      append(out, "appends: 0 lines: varnel refuses the control record ({}), status {}\n",
             refusalText(p.refusalStatus), p.refusalStatus);
      return;
    case WindowOutcome::AboveList:
      // Only the first record's wavelength is used here, and only the last one's in the case
      // below: each is the value that decided the outcome.
      append(out, "appends: 0 lines: record 1 at {} nm lies above WLMAX (the window lies above the list)\n",
             exactDecimal(*p.firstRecordWavelength));
      return;
    case WindowOutcome::BelowList:
      append(out, "appends: 0 lines: record {} at {} nm lies below WLMIN (the window lies below the list)\n",
             NRECSRC, exactDecimal(*p.lastRecordWavelength));
      return;
    case WindowOutcome::Lines:
    case WindowOutcome::RunFails: break;
  }
  // A run that fails may have no wavelength for the last record; the search and start lines are
  // then left out and the failure follows directly.
  if (p.lastRecordWavelength) {
    append(out, "search:  record 1 at {} nm, record {} at {} nm, {} probes\n",
           exactDecimal(*p.firstRecordWavelength), NRECSRC, exactDecimal(*p.lastRecordWavelength), p.probes);
    // The run begins at ISTART even when that record lies under the lower limit, so the text says
    // which of the two it is.
    append(out, "start:   record {}{}\n", p.ISTART,
           p.startBelowFloor ? ", below WLMIN: the run appends it as well" : ", the first at or above WLMIN");
  }
  if (p.outcome == WindowOutcome::RunFails) {
    // The lines appended before the failing read stay in the line file, so their number and size
    // are given along with the status.
    append(out,
           "appends: {} line{} ({} bytes), then varnel stops with status {}: record {} is not wholly in the list\n",
           p.appended, p.appended == 1 ? "" : "s", p.appended * std::int64_t{kPackedRecordBytes}, p.failureStatus,
           p.failureRecord);
    return;
  }
  // A stopRecord of 0 means that no record above the upper limit was met.
  if (p.stopRecord != 0)
    append(out, "end:     record {} at {} nm is the first above WLMAX; it is read, not appended\n",
           p.stopRecord, exactDecimal(p.WLLAST));
  else
    append(out, "end:     the list ends first; its last record is appended\n");
  // The last record is ISTART plus the count less 1: a start at 1001 and 50 lines end at 1050.
  if (p.appended > 0)
    append(out, "appends: {} line{} ({} bytes), records {} to {}, {} to {} nm\n", p.appended,
           p.appended == 1 ? "" : "s", p.appended * std::int64_t{kPackedRecordBytes}, p.ISTART, p.ISTART + p.appended - 1, exactDecimal(p.firstLineWavelength),
           exactDecimal(p.lastLineWavelength));
  else
    append(out, "appends: 0 lines\n");
}

// The status the run would end with: 0, the number of its refusal of the
// control record, or that of the read that fails on the list.
int runStatus(const WindowPrediction& p) {
  // A window above or below the list is no error for the run, so it ends with 0 just as one with
  // lines does.
  switch (p.outcome) {
    case WindowOutcome::Refused: return p.refusalStatus;
    case WindowOutcome::RunFails: return p.failureStatus;
    case WindowOutcome::AboveList:
    case WindowOutcome::BelowList:
    case WindowOutcome::Lines: break;
  }
  return 0;
}

// Writes a fragment, not a document: it starts with a comma and continues the object that
// sourceInfo has opened. Keys that have no meaning for an outcome are left out instead of being
// filled with zeros.
void printWindowJson(const WindowPrediction& p, const WindowRequest& w, fmt::memory_buffer& out) {
  const char* outcome = "lines";
  switch (p.outcome) {
    case WindowOutcome::Refused: outcome = "refused"; break;
    case WindowOutcome::AboveList: outcome = "above_list"; break;
    case WindowOutcome::BelowList: outcome = "below_list"; break;
    case WindowOutcome::Lines: outcome = "lines"; break;
    case WindowOutcome::RunFails: outcome = "run_fails"; break;
  }
  append(out,
         ",\n  \"window\": {{\"WLBEG\": {}, \"WLEND\": {}, \"IFVAC\": {}, \"air\": {}, \"WLMIN\": {}, "
         "\"WLMAX\": {}, "
         "\"outcome\": \"{}\", \"appended\": {}, \"append_bytes\": {}, \"run_status\": {}",
         jsonReal(w.WLBEG), jsonReal(w.WLEND), w.IFVAC, p.air, jsonReal(p.WLMIN), jsonReal(p.WLMAX), outcome,
         p.appended, p.appended * std::int64_t{kPackedRecordBytes}, runStatus(p));
  if (p.outcome == WindowOutcome::Refused) append(out, ", \"status\": {}", p.refusalStatus);
  if (p.outcome == WindowOutcome::RunFails)
    append(out, ", \"status\": {}, \"failing_record\": {}", p.failureStatus, p.failureRecord);
  if (p.firstRecordWavelength)
    append(out, ", \"first_record_wavelength\": {}", jsonReal(*p.firstRecordWavelength));
  if (p.lastRecordWavelength)
    append(out, ", \"last_record_wavelength\": {}", jsonReal(*p.lastRecordWavelength));
  // An ISTART of 0 means that no start record was found, and then the search has nothing to
  // report.
  if (p.ISTART != 0)
    append(out, ", \"probes\": {}, \"ISTART\": {}, \"start_below_floor\": {}", p.probes, p.ISTART,
           p.startBelowFloor);
  if (p.outcome == WindowOutcome::Lines) {
    // The 0 that stands for "no such record" inside the prediction becomes null, so that a reader
    // cannot take it for a record number.
    append(out, ", \"stop_record\": {}, \"WLLAST\": {}",
           p.stopRecord == 0 ? "null" : std::to_string(p.stopRecord), jsonReal(p.WLLAST));
    if (p.appended > 0)
      append(out,
             ", \"first_record\": {}, \"last_record\": {}, \"first_line_wavelength\": {}, "
             "\"last_line_wavelength\": {}",
             p.ISTART, p.ISTART + p.appended - 1, jsonReal(p.firstLineWavelength),
             jsonReal(p.lastLineWavelength));
  }
  // Closes the window object alone; the outer object is closed by sourceInfo after the notes.
  append(out, "}}");
}

// Describes the list and, when a window is given, what a run over it would do. Problems of the
// list itself are notes and do not change the status; with a window the status is the one the run
// would end with.
int sourceInfo(const std::string& path, const std::optional<WindowRequest>& window, bool json) {
  const SourceListInfo info = describeSourceList(path);
  std::optional<WindowPrediction> prediction;
  if (window) prediction = predictWindow(path, *window);

  fmt::memory_buffer out;
  std::vector<std::string> notes;
  // The torn bytes begin right behind the whole records: after 10 records of 8 bytes that is
  // offset 80.
  if (info.tornBytes > 0)
    notes.push_back(fmt::format("offset {}: torn tail: {} bytes after the last whole record",
                                info.records * kSourceBytes, info.tornBytes));
  // The search reads only KWL, the first 4 bytes, of the last record.
  if (info.records == NRECSRC - 1 && info.tornBytes >= 4)
    notes.push_back(fmt::format("record {} is torn: a run whose lines reach it stops there with status {}",
                                NRECSRC, int{kNonexistentRecord}));
  else if (info.records < NRECSRC)
    notes.push_back(fmt::format("varnel reads record {}, which this list does not hold: a run stops with "
                                "status {} unless its window lies above record 1",
                                NRECSRC, int{kNonexistentRecord}));
  else if (info.records > NRECSRC)
    notes.push_back(fmt::format("varnel never reads past record {}", NRECSRC));
  if (json) {
    append(out, "{{\n  \"file\": {},\n  \"bytes\": {},\n  \"records\": {},\n  \"torn_bytes\": {}",
           jsonString(path), info.bytes, info.records, info.tornBytes);
    // A record that does not exist, as in an empty list, is written as null, so the keys first and
    // last are present in either case.
    auto rec = [&](const char* name, std::int64_t n, const std::optional<SourceLineRecord>& r) {
      if (!r) return append(out, ",\n  \"{}\": null", name);
      JsonObject o;
      o.add("record", std::to_string(n));
      for (const SourceField& f : kSourceFields) o.add(f.name, std::to_string(f.value(*r)));
      o.add("wavelength", jsonReal(sourceWavelength(r->KWL)));
      append(out, ",\n  \"{}\": {}", name, o.text());
    };
    rec("first", 1, info.first);
    rec("last", info.records, info.last);
    if (prediction) printWindowJson(*prediction, *window, out);
    append(out, ",\n  \"notes\": [");
    for (std::size_t k = 0; k < notes.size(); ++k)
      append(out, "{}{}", k == 0 ? "" : ", ", jsonString(notes[k]));
    append(out, "]\n}}\n");
  } else {
    append(out, "{}: {} records of 8 bytes ({} bytes)\n", path, info.records, info.bytes);
    // An empty list has neither a first nor a last record, and these lines are then missing.
    if (info.first) append(out, "first:   {}\n", recordText(1, *info.first));
    if (info.last) append(out, "last:    {}\n", recordText(info.records, *info.last));
    if (prediction) printWindowText(*prediction, *window, out);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (!json)
    for (const std::string& n : notes) note(path + ": " + n);
  // Without a window there is no run to predict, and a list that could be read gives 0.
  return prediction ? runStatus(*prediction) : 0;
}

int sourceCheck(const std::string& path, bool showProgress) {
  ProgressDisplay progress("checking " + path + ", records", showProgress);
  const SourceOrderReport report =
      checkSourceOrder(path, [&](std::int64_t done, std::int64_t total) { progress.update(done, total); });
  progress.erase();
  // Counts kinds of problem, not places: falling KWL, a torn tail and a short list add at most 1
  // each, so 3 is the highest value. The note about KLOGF 0 adds nothing and leaves the status as
  // it is.
  int problems = 0;
  for (const OrderFinding& f : report.firstDescents) {
    // Records count from 1 and offsets from 0, so record 11 is found at offset 80. The record
    // named last is the one just before it, with which it was compared.
    fmt::print("{}: offset {}: record {}: KWL {} below KWL {} of record {}\n", path,
               (f.record - 1) * kSourceBytes, f.record, f.kwl, f.previousKwl, f.record - 1);
  }
  if (report.descents > static_cast<std::int64_t>(report.firstDescents.size()))
    fmt::print("{}: ... and {} more places where KWL falls\n", path,
               report.descents - static_cast<std::int64_t>(report.firstDescents.size()));
  // The comparison adds 1 however many descents there are.
  problems += report.descents > 0;
  if (report.tornBytes > 0) {
    fmt::print("{}: offset {}: torn tail: {} bytes after the last whole record\n", path,
               report.records * kSourceBytes, report.tornBytes);
    ++problems;
  }
  // Only a list that is too short counts as a problem; a longer one passes, since the run does not
  // read beyond record NRECSRC.
  if (report.records < NRECSRC) {
    fmt::print("{}: offset {}: the list ends after {} records; varnel reads record {}\n", path, report.bytes,
               report.records, NRECSRC);
    ++problems;
  }
  // The power-of-ten table has entries 1 to 32768 only; the run extends its
  // rule one step down for the code 0, which the list's format leaves open.
  if (report.zeroKlogf > 0)
    note(fmt::format("{}: {} record{} with KLOGF 0, a code with no entry in the power-of-ten table (1 to "
                     "32768): varnel extends the table's rule one step down and writes their FACTOR with "
                     "10^-16.384",
                     path, report.zeroKlogf, report.zeroKlogf == 1 ? "" : "s"));
  // The order is reported separately from the other findings, so a list in good order with a torn
  // tail reads "KWL never decreases, but see above" and still gives 1.
  if (report.descents == 0)
    fmt::print("{}: {} records ({} bytes), KWL never decreases{}\n", path, report.records, report.bytes,
               problems == 0 ? "" : ", but see above");
  else
    fmt::print("{}: {} records ({} bytes), KWL falls at {} place{}\n", path, report.records, report.bytes,
               report.descents, report.descents == 1 ? "" : "s");
  return problems == 0 ? 0 : 1;
}

// ---- command line -------------------------------------------------------

struct Arguments {
  // One set of fields serves all the subcommands. That works because exactly one of them runs per
  // call, so two can bind the same field without disturbing each other.
  std::string file;
  std::string controlFile;
  bool full = false;
  bool json = false;
  bool csv = false;
  bool air = false;
  bool noProgress = false;
  bool dryRun = false;
  // Bound by two subcommands with different meanings: for control set it writes values varnel
  // refuses, for source generate it replaces a file that is not recognised as a list.
  bool force = false;
  // Numbers from the command line are kept as text and converted in the callbacks. The conversion
  // then gives the tool's own messages, and an empty string shows that an option was not given.
  std::string wlbeg;
  std::string ratiolg;
  std::string list;
  // Text, so that an absent option differs from a given 0, which confirms that nothing lies past
  // the count.
  std::string cutBytes;
  std::string from = "1";
  // Empty means up to the end of the file; the callback passes that on as -1.
  std::string count;
  std::vector<std::string> window;
  std::vector<std::string> assignments;
  // source generate
  std::string out;
  GenerateArguments generate;
  bool reuse = false;
  bool verbose = false;
};

// Keeps an absent --list apart from a named one: without a value runListPath picks the list, and
// tailVerdict adds a hint about the option if that list cannot be read.
std::optional<std::string> listOption(const Arguments& a) {
  if (a.list.empty()) return std::nullopt;
  return a.list;
}

int sourceGenerate(const Arguments& a) {
  // Both spellings are accepted together when they name the same path; two different ones leave it
  // open which file is to be written.
  if (!a.file.empty() && !a.out.empty() && a.file != a.out)
    throw UsageError("give the list's file once: as FILE or as --out FILE");
  const std::string out = a.out.empty() ? a.file : a.out;
  if (out.empty()) throw UsageError("the file to write is required: FILE or --out FILE");
  // The options are turned into a plan before the file is touched, so a malformed one changes
  // nothing.
  const SourceListOptions o = sourceListOptions(a.generate);
  // False when --reuse kept the existing list; the report below needs it to say which of the two
  // happened.
  const bool wrote = generateSourceList(out, o, a.reuse, a.force);
  // The list is in place; a report that cannot be written still fails the command.
  if (a.verbose && (std::fputs((generatedListReport(out, o, wrote) + "\n").c_str(), stdout) < 0 ||
                    std::fflush(stdout) != 0))
    throw DataError("standard output", -1, std::strerror(errno));
  return 0;
}

// Brings a message of several lines into one, as errors are one line each: "bad", newline,
// "value", newline becomes "bad value".
std::string oneLine(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (char& c : s)
    if (c == '\n') c = ' ';
  return s;
}

// Levenshtein distance of two short words.
std::size_t editDistance(std::string_view a, std::string_view b) {
  // A single row is enough: after step i, row[j] is the distance between the first i letters of a
  // and the first j letters of b. Before the first step that is j insertions.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // The value up and to the left, from the previous step. It has to be carried in a variable,
    // because its place in the row is overwritten as the loop moves on.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // The cheapest of deleting a letter, inserting one, and replacing one, which is free when
      // the two letters agree. "chek" and "check" come to 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "unknown command 'lines chek'; did you mean 'lines check'?", the closest
// name offered only when it is near enough to be a slip, else the list.
std::string unknownCommandText(const std::string& command, const std::string& word,
                               const std::vector<std::string>& names) {
  // The program's name is left out of the suggestion: after "varnel-tool lines" the prefix is
  // "lines", and at the top level it is empty.
  const std::string prefix = command == "varnel-tool" ? "" : command.substr(std::strlen("varnel-tool "));
  const std::string typed = prefix.empty() ? word : prefix + " " + word;
  std::string best;
  // Starts above any real distance, so the first name is taken; after that only a strictly smaller
  // distance replaces it, and a tie goes to the earlier name.
  std::size_t bestDistance = SIZE_MAX;
  for (const std::string& n : names)
    if (const std::size_t d = editDistance(word, n); d < bestDistance) bestDistance = d, best = n;
  std::string list;
  for (std::size_t k = 0; k < names.size(); ++k)
    list += (k == 0 ? "" : k + 1 == names.size() ? " and " : ", ") + names[k];
  // Two slips are allowed for names of up to 8 letters, and a third of the length for longer ones.
  // A word farther off than that gets the list of commands, since a guess would mislead.
  if (bestDistance <= std::max<std::size_t>(2, best.size() / 3))
    return fmt::format("unknown command '{}'; did you mean '{}{}'? (see '{} --help')", typed,
                       prefix.empty() ? "" : prefix + " ", best, command);
  return fmt::format("unknown command '{}': the commands{} are {} (see '{} --help')", typed,
                     prefix.empty() ? "" : " of " + prefix, list, command);
}

constexpr const char* kFooter =
    "Exit status: 0 done; 1 a file stops the command or a check finds a problem; 2 usage error.";

// Declares the command tree, checks the subcommand words and then parses. The work is done by the
// callbacks, which run inside app.parse and leave their result in status.
int run(int argc, char** argv) {
  CLI::App app{"Looks inside the binary files of varnel runs and prepares them.", "varnel-tool"};
  app.set_version_flag("--version", std::string("varnel-tool ") + VARNEL_VERSION);
  app.require_subcommand(1);
  app.footer(kFooter);
  // The options and callbacks refer to these two variables, so they must live until the parsing is
  // over.
  Arguments a;
  int status = 0;
  const auto fileArg = [&](CLI::App* sub, const char* what) {
    sub->add_option("FILE", a.file, what)->required();
  };

  CLI::App* control = app.add_subcommand("control", "Show or write a control file (unit 93).");
  control->require_subcommand(1);
  CLI::App* controlShowCmd = control->add_subcommand(
      "show", "Print the 15 items of the control record, reals as their shortest exact decimals.");
  fileArg(controlShowCmd, "the control file");
  controlShowCmd->add_flag("--full", a.full,
                           "list all 693 DECKJ values (the output is then valid input for set)");
  controlShowCmd->add_flag("--json", a.json, "print one JSON object");
  controlShowCmd->callback([&] { status = controlShow(a.file, a.full, a.json); });

  CLI::App* controlSetCmd = control->add_subcommand(
      "set",
      "Create the control file, fill an empty one, or change the named items of its record and keep "
      "every other byte. An edit or a fill is made under the lock a varnel run takes, so it is refused "
      "while a run or another varnel-tool command holds the file and a run starting meanwhile fails "
      "instead of reading it; the edited file, like a new one, replaces the old one whole (temporary file "
      "with its permissions, owner and group, flush, rename, flush of the directory), or is written in "
      "place, in one write flushed to disk, where a new file cannot stand for it (other hard links, a "
      "directory that takes no new file).");
  fileArg(controlSetCmd, "the control file (created when missing, filled when empty; items not named are then 0)");
  controlSetCmd
      ->add_option(
          "NAME=VALUE", a.assignments,
          "NLINES LENGTH IFVAC IFNLTE N19 TURBV IFPRED WLBEG WLEND RESOLU RATIO RATIOLG CUTOFF LINOUT, "
          "or DECKJ[i] (i from 1 to 693); reals also as nan(0xP), snan(0xP), inf, -0 or hexadecimal")
      ->required();
  controlSetCmd->add_flag("--force", a.force,
                          "write values varnel refuses (WLBEG or RATIOLG not positive, WLEND NaN, a grid start "
                          "beyond the 32-bit range) or a reversed window, with a warning");
  controlSetCmd->callback([&] { status = controlSet(a.file, a.assignments, a.force); });

  CLI::App* lines = app.add_subcommand("lines", "Show or check a line file (unit 12).");
  lines->require_subcommand(1);
  CLI::App* linesShowCmd = lines->add_subcommand("show", "Decode the 40-byte packed line records.");
  fileArg(linesShowCmd, "the line file");
  linesShowCmd->add_option("--from", a.from, "first record to show, from 1 (default 1)")->type_name("INT");
  linesShowCmd->add_option("--count", a.count, "number of records to show (default: to the end)")
      ->type_name("INT");
  CLI::Option* csv = linesShowCmd->add_flag("--csv", a.csv, "comma-separated values with a header line");
  CLI::Option* json = linesShowCmd->add_flag("--json", a.json, "a JSON array of objects");
  // One statement is enough here because an exclusion in the CLI library works in both directions,
  // unlike needs further down.
  csv->excludes(json);
  CLI::Option* showControl = linesShowCmd->add_option(
      "--control", a.controlFile,
      "add the wavelength WL (nm) of each record from the WLBEG and RATIOLG of this control file "
      "(right for the records of the window it last ran)")->type_name("FILE");
  CLI::Option* wlbegOpt =
      linesShowCmd->add_option("--wlbeg", a.wlbeg, "add WL from this WLBEG (nm) and --ratiolg")->type_name("REAL");
  CLI::Option* ratiolgOpt =
      linesShowCmd->add_option("--ratiolg", a.ratiolg, "the RATIOLG for --wlbeg")->type_name("REAL");
  // needs works in one direction only, so it is stated both ways: a grid takes both values, and
  // either alone is refused by the parser.
  wlbegOpt->needs(ratiolgOpt);
  ratiolgOpt->needs(wlbegOpt);
  showControl->excludes(wlbegOpt);
  showControl->excludes(ratiolgOpt);
  linesShowCmd->callback([&] {
    const auto from = integerOption<std::int64_t>("--from", a.from);
    if (from < 1) throw UsageError("--from: records count from 1");
    // The -1 is an internal mark for "to the end", which is why the test below looks at the text
    // as well: a negative number typed by the user must not pass for it.
    const std::int64_t count = a.count.empty() ? -1 : integerOption<std::int64_t>("--count", a.count);
    if (!a.count.empty() && count < 0) throw UsageError("--count: negative count");
    std::optional<LineGrid> grid;
    if (!a.controlFile.empty()) {
      const ControlRecord r = loadControlFile(a.controlFile).record;
      // The same failed grid is reported in two ways: values from a control file raise a DataError
      // and end with 1, values typed on the command line a UsageError and end with 2.
      grid = lineGrid(r.WLBEG, r.RATIOLG);
      if (!grid)
        throw DataError(a.controlFile, -1,
                        fmt::format("WLBEG {} and RATIOLG {} give no grid start (varnel refuses them)",
                                    exactDecimal(r.WLBEG), exactDecimal(r.RATIOLG)));
    } else if (!a.wlbeg.empty()) {
      const double wlbeg = parseWavelength("--wlbeg", a.wlbeg), ratiolg = parseWavelength("--ratiolg", a.ratiolg);
      grid = lineGrid(wlbeg, ratiolg);
      if (!grid)
        throw UsageError(fmt::format("--wlbeg {} and --ratiolg {} give no grid start (varnel refuses them)",
                                     a.wlbeg, a.ratiolg));
    }
    status = linesShow(a.file, from, count,
                       a.csv    ? LineFormat::Csv
                       : a.json ? LineFormat::Json
                                : LineFormat::Table,
                       grid);
  });
  CLI::App* linesCheckCmd = lines->add_subcommand(
      "check", "Verify the framing of every record; report a torn tail or a foreign record with its offset.");
  fileArg(linesCheckCmd, "the line file");
  linesCheckCmd->add_option("--control", a.controlFile,
                            "also compare the packed line records with this control file's NLINES, and what lies "
                            "past the count with the window a run of it appends: status 0 equal, 3 more that "
                            "'lines trim' cuts, 4 fewer, 5 more that it does not cut, 6 a run holds either file "
                            "(provisional), 1 another problem")
      ->type_name("FILE");
  CLI::Option* checkList = linesCheckCmd->add_option(
      "--list", a.list,
      "the source list that the records past the count are compared with (default: the list a run started "
      "here would read, FORT11 else fort.11)")->type_name("FILE");
  // The list serves the comparison of the tail alone, which takes place only with a control file.
  checkList->needs("--control");
  linesCheckCmd->callback([&] {
    // The presence of --control chooses between two checks with different statuses: 0 or 1 for the
    // framing, and 0 to 6 for the count.
    status = a.controlFile.empty() ? linesCheck(a.file) : linesCheckCount(a.file, a.controlFile, listOption(a));
  });
  CLI::App* linesTrimCmd = lines->add_subcommand(
      "trim",
      "Cut a line file back to the NLINES records its control file counts, when what follows them is, byte "
      "for byte, the beginning of what a run of that control file appends (what a run stopped part way "
      "leaves, the last record perhaps cut short), computed from the source list. Both files are held under a "
      "varnel run's lock meanwhile; refused, with nothing changed, when a run holds either, when the file holds "
      "fewer records, when a foreign record stands among the counted ones, or when anything else lies past "
      "the count (then --cut-bytes cuts it on your word).");
  fileArg(linesTrimCmd, "the line file");
  linesTrimCmd->add_option("--control", a.controlFile, "the control file whose NLINES counts the lines")
      ->type_name("FILE")
      ->required();
  linesTrimCmd->add_flag("--dry-run", a.dryRun, "say what would be cut, change nothing");
  linesTrimCmd
      ->add_option("--list", a.list,
                   "the source list a run of the control file reads (default: the list a run started here "
                   "would read, FORT11 else fort.11)")
      ->type_name("FILE");
  linesTrimCmd
      ->add_option("--cut-bytes", a.cutBytes,
                   "cut whatever lies past the count without comparing it, when it is exactly N bytes "
                   "(the number 'lines check --control' reports)")
      ->type_name("N");
  linesTrimCmd->callback([&] {
    std::optional<std::int64_t> cut;
    if (!a.cutBytes.empty()) {
      cut = integerOption<std::int64_t>("--cut-bytes", a.cutBytes);
      // 0 passes here; linesTrim accepts it when nothing lies past the count.
      if (*cut < 0) throw UsageError("--cut-bytes: a negative number of bytes");
    }
    status = linesTrim(a.file, a.controlFile, a.dryRun, listOption(a), cut);
  });

  CLI::App* source = app.add_subcommand("source", "Inspect, check or generate a source line list (unit 11).");
  source->require_subcommand(1);
  CLI::App* sourceInfoCmd = source->add_subcommand(
      "info", "Record count and end records; with a window, what a run would append, found by bisection.");
  fileArg(sourceInfoCmd, "the source line list");
  // Takes exactly two values and no more, so a FILE written after them is still read as the file.
  CLI::Option* windowOpt =
      sourceInfoCmd->add_option("--window", a.window, "WLBEG WLEND in nm, as the control record holds them")
          ->type_name("REAL")
          ->expected(2)
          ->allow_extra_args(false);
  // Has a meaning only beside --window; with a control file the choice of air or vacuum comes from
  // its IFVAC.
  CLI::Option* airOpt =
      sourceInfoCmd->add_flag("--air", a.air, "air wavelengths (IFVAC 0); default vacuum (IFVAC 1)")
          ->needs(windowOpt);
  CLI::Option* controlOpt = sourceInfoCmd->add_option(
      "--control", a.controlFile, "take WLBEG, WLEND, IFVAC and RATIOLG from a control file")
      ->type_name("FILE");
  controlOpt->excludes(windowOpt);
  controlOpt->excludes(airOpt);
  sourceInfoCmd->add_flag("--json", a.json, "print one JSON object");
  sourceInfoCmd->callback([&] {
    std::optional<WindowRequest> w;
    if (!a.window.empty()) {
      w.emplace();
      w->WLBEG = parseWavelength("--window WLBEG", a.window[0]);
      w->WLEND = parseWavelength("--window WLEND", a.window[1]);
      // RATIOLG is not given on the command line and keeps the default that WindowRequest has for
      // it.
      w->IFVAC = a.air ? 0 : 1;
    } else if (!a.controlFile.empty()) {
      const ControlRecord r = loadControlFile(a.controlFile).record;
      w = WindowRequest{r.WLBEG, r.WLEND, r.IFVAC, r.RATIOLG};
    }
    status = sourceInfo(a.file, w, a.json);
  });
  CLI::App* sourceCheckCmd = source->add_subcommand(
      "check", "Verify that KWL never decreases over the whole list (progress on a terminal).");
  fileArg(sourceCheckCmd, "the source line list");
  sourceCheckCmd->add_flag("--no-progress", a.noProgress, "no progress display (as VARNEL_NO_PROGRESS=1)");
  sourceCheckCmd->callback([&] { status = sourceCheck(a.file, !a.noProgress); });

  CLI::App* gen = source->add_subcommand(
      "generate",
      "Write a synthetic full-size list (the options of generate-source; FILE may replace --out). "
      "It is written under a temporary name, flushed to disk and renamed over FILE, so a run reading "
      "the old list goes on reading it and a crash leaves the old file or the whole new one. An "
      "existing FILE is replaced only when it looks like a source line list.");
  // Not marked as required, unlike the FILE of the other subcommands, because --out may stand for
  // it; sourceGenerate checks that one of them is there.
  gen->add_option("FILE", a.file, "the list to write");
  gen->add_option("--out", a.out, "the list to write")->type_name("FILE");
  gen->add_option("--seed", a.generate.seed, "seed of the draws (default 1)")->type_name("UINT");
  gen->add_option("--records", a.generate.records, "number of records (default 65912356)")->type_name("INT");
  gen->add_option("--bytes", a.generate.bytes, "cut the file to N bytes, or extend it with zero bytes")
      ->type_name("INT");
  gen->add_option("--first-kwl", a.generate.firstKwl, "KWL of record 1 (default 11407565, about 300 nm)")
      ->type_name("INT");
  gen->add_option("--last-kwl", a.generate.lastKwl, "KWL of the last record (default 18420681, about 10000 nm)")
      ->type_name("INT");
  // One value per --set, so that a FILE following it is not taken for a second placement.
  gen->add_option("--set", a.generate.placed,
                  "N:KWL:KVALUE:KLOGF, place record N; neighbours are clamped to keep the order")
      ->type_name("INT:INT:INT:INT")
      ->allow_extra_args(false);
  gen->add_flag("--no-zero-klogf", a.generate.noZeroKlogf, "a drawn KLOGF of 0 becomes -1");
  gen->add_flag("--reuse", a.reuse, "keep FILE when its size and FILE.stamp match these options");
  gen->add_flag("--force", a.force,
                "replace FILE even when it does not look like a source line list (a line file, a control file, "
                "an empty file or a file of no known kind, which are otherwise refused)");
  gen->add_flag("--verbose", a.verbose, "say what was written or kept");
  gen->callback([&] { status = sourceGenerate(a); });

  for (CLI::App* sub : {control, lines, source}) sub->footer(kFooter);
  // The subcommand words, before the parser sees them: a mistyped one is
  // named with the closest valid one, and a later error points to the help
  // of the deepest subcommand reached.
  std::string command = "varnel-tool";
  CLI::App* at = &app;
  // Stops at the first argument that begins with '-', because a word after an option could be its
  // value and not a command.
  for (int i = 1; i < argc && argv[i][0] != '-'; ++i) {
    // The empty filter asks for all declared subcommands; nothing has been parsed yet, so a list
    // of the parsed ones would be empty.
    const std::vector<CLI::App*> subs = at->get_subcommands({});
    // A command without subcommands is the end of the path, and the words that follow are its
    // operands.
    if (subs.empty()) break;
    const std::string word = argv[i];
    const auto found = std::find_if(subs.begin(), subs.end(), [&](CLI::App* s) { return s->get_name() == word; });
    if (found == subs.end()) {
      std::vector<std::string> names;
      for (CLI::App* s : subs) names.push_back(s->get_name());
      // Thrown from outside the parser's try block and caught in main, which prints it and returns
      // 2.
      throw UsageError(unknownCommandText(command, word, names));
    }
    at = *found;
    command += " " + word;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version requests also arrive as parse errors, with exit code 0; app.exit prints
    // their text.
    if (e.get_exit_code() == 0) return app.exit(e);
    fmt::print(stderr, "varnel-tool: {}; see '{} --help'\n", oneLine(e.what()), command);
    // The parser has exit codes of its own for the kinds of error; they are replaced by the single
    // status for a usage error.
    return 2;
  }
  // Set by the callback that ran; an exception thrown there has already left the function for
  // main.
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Errors are told apart by type, and the handler for a usage error stands before the general
    // one, so it ends with 2 and other failures with 1.
    return run(argc, argv);
  } catch (const UsageError& e) {
    fmt::print(stderr, "varnel-tool: {}\n", oneLine(e.what()));
    return 2;
  } catch (const std::exception& e) {
    // Results printed before the failure, such as the records ahead of a bad one, are written out
    // first, so that the error message follows them.
    std::fflush(stdout);
    fmt::print(stderr, "varnel-tool: {}\n", oneLine(e.what()));
    return 1;
  }
}
