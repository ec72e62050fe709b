// varnel-tool lines: show a line file's records, check their framing and
// their count against the control file, and trim what a stopped run left.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/control_record.h"
#include "formats/packed_line.h"
#include "lib/command_errors.h"
#include "lib/control_file.h"
#include "lib/file_access.h"
#include "lib/json_text.h"
#include "lib/line_count_verdict.h"
#include "lib/line_file.h"
#include "lib/progress_display.h"
#include "lib/run_holder.h"
#include "lib/source_list.h"
#include "lib/value_text.h"
#include "lib/window_records.h"
#include "lib/window_tail.h"
#include "varnel_tool/command.h"
#include "varnel_tool/shown.h"

namespace varnel::commands {

namespace {

using namespace varnel::toolkit;

// Table pads its columns for reading; Csv and Json are for programs and carry the same values
// without padding.
enum class LineFormat { Table, Csv, Json };

// The columns of `lines show`: the eight items of a packed line, each with
// its width in the table.
struct PackedField {
  // Also the CSV heading and the JSON key, so changing it changes what programs read.
  const char* name;
  // A minimum width: a longer value is not cut but pushes the rest of its row to the right.
  int width;
  // A plain function pointer, to which a lambda without captures converts; this lets the table
  // below be constexpr.
  Shown (*value)(const PackedLineRecord&);
};
// The order here is the order of the columns in all three formats. LINEPOS must stay first:
// linesShow places WL behind the first entry, which it recognises by its address.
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

// Prints count records from number from, counting from 1; a count of -1 means to the end of the
// file. The reader drives the output: it calls begin for the heading and each for every record,
// and the guard below finishes the text. Without a grid there is no WL column.
int linesShow(const std::string& path, std::int64_t from, std::int64_t count, LineFormat format,
              const std::optional<LineGrid>& grid) {
  constexpr int kWavelengthWidth = 20;
  // Dereferences grid unchecked, so every call has to stand behind a test of grid, as those below
  // do.
  auto wavelength = [&](const PackedLineRecord& r) { return shown(gridWavelength(*grid, r.LINEPOS)); };
  fmt::memory_buffer out;
  // Empties the buffer after writing, so it can be filled again.
  auto flush = [&] {
    std::fwrite(out.data(), 1, out.size(), stdout);
    out.clear();
  };
  bool begun = false;
  // The heading waits for the reader's call, so a file that fails before that point prints
  // nothing, not even the "[" of an array.
  auto begin = [&] {
    begun = true;
    switch (format) {
      case LineFormat::Table:
        append(out, "{:>{}}", "RECORD", kRecordColumnWidth);
        for (const PackedField& f : kPackedFields) {
          append(out, " {:>{}}", f.name, f.width);
          // True for the first entry only, which puts WL next to the LINEPOS it is computed from.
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
        // The separator comes before the record because the last record is not known in advance
        // when a read may stop early.
        append(out, "{}\n{}", first ? "" : ",", o.text());
        break;
      }
    }
    first = false;
    // Written out once more than 65536 bytes have gathered, so memory stays bounded however many
    // records the file holds.
    if (out.size() > (std::size_t{1} << 16)) flush();
  };
  // What was read before a bad record is printed, and a JSON array closed.
  struct Close {
    LineFormat format;
    // A reference, not a copy: begin sets the flag after this guard is built, and the destructor
    // needs its final value.
    const bool& begun;
    fmt::memory_buffer& buffer;
    decltype(flush)& f;
    // Runs on a normal return and also while an exception from readPackedLines unwinds the stack.
    // That is how the records before a bad one still get printed. The guard is declared after the
    // buffer and flush, hence destroyed before them, so both are still usable here.
    ~Close() {
      // Without a heading there is no array to close, and a lone "]" would not be JSON.
      if (!begun) return;
      if (format == LineFormat::Json) append(buffer, "\n]\n");
      f();
    }
  } close{format, begun, out, flush};
  readPackedLines(path, from, count, begin, each);
  return 0;
}

// The report may list fewer findings than it counts. With 20 listed and a problemCount of 25, the
// last line says "... and 5 more problems".
void printProblems(const std::string& path, const LineFileReport& report) {
  for (const LineFileFinding& f : report.problems) fmt::print("{}: offset {}: {}\n", path, f.offset, f.what);
  if (report.problemCount > static_cast<std::int64_t>(report.problems.size()))
    fmt::print("{}: ... and {} more problems\n", path,
               report.problemCount - static_cast<std::int64_t>(report.problems.size()));
}

// Checks the framing alone, without a control file. The status is 1 as soon as one problem is
// counted; unchecked bytes at the end are mentioned in the summary but do not change the status by
// themselves.
int linesCheck(const std::string& path) {
  ProgressDisplay progress("checking " + path);
  const LineFileReport report =
      checkLineFile(path, [&](std::int64_t done, std::int64_t total) { progress.update(done, total); });
  // The progress display has to go before the findings are printed, or the two would mix on a
  // terminal.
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


// Compares the line file with NLINES of the control file and puts the outcome into words. The
// status is the one checkCount chose, on every path; this function only picks the text that goes
// with it.
int linesCheckCount(const std::string& path, const std::string& controlPath,
                    const std::optional<std::string>& listOption) {
  // The control record is read through the descriptor that checkCount gets as well, so both look
  // at the same file even if the path is given a new one by a rename meanwhile. Both files stay
  // open until the function returns.
  const ReadOnlyFile controlFile(controlPath);
  const ControlFileContent control = readControlFileHead(controlFile.fd, controlPath, controlFile.size);
  const ReadOnlyFile file(path);
  const CountCheck c = checkCount(file, controlFile, control.record, listOption);
  const LineCount& n = c.n;
  // Comes before the verdicts because a holder can change either file at any moment. The counts
  // are still printed, except for Damaged, where there is no count worth comparing.
  if (!c.held.empty()) {
    if (n.verdict != LineCountVerdict::Damaged)
      fmt::print("{}: {}; {} counts {} (NLINES)\n", path, heldText(n), controlPath, n.counted);
    fmt::print("{}: {}: it may be appending, counting or cutting now, so this result is provisional; check "
               "again when it has ended\n",
               path, holdersText(c.held));
    return c.status;
  }
  // Every verdict but Damaged returns from its case; Damaged breaks out to the lines after the
  // switch.
  switch (n.verdict) {
    case LineCountVerdict::Equal:
      fmt::print("{}: {}, as {} counts (NLINES)\n", path, heldText(n), controlPath);
      return c.status;
    case LineCountVerdict::More: {
      fmt::print("{}: {}; {} counts {} (NLINES)\n", path, heldText(n), controlPath, n.counted);
      // Relies on checkCount filling tail whenever it finds more records than counted and no
      // holder; for other verdicts it must not be dereferenced.
      const TailVerdict& v = *c.tail;
      // countedBytes is where the counted records end, thus the offset of the first byte in
      // question. The ending of the line depends on v.cut: either trim would cut these bytes, or
      // the advice says what else to do.
      fmt::print("{}: offset {}: beyond the count: {}: {}{}\n", path, n.countedBytes,
                 beyondTheCount(n, control.record, !v.otherGrid),
                 v.what, v.cut ? " ('varnel-tool lines trim' cuts them)" : "; 'varnel-tool lines trim' does not cut them; " + v.advice);
      return c.status;
    }
    // With NLINES 120 and 100 whole records in the file, the line ends with "20 more than the file
    // holds".
    case LineCountVerdict::Fewer:
      fmt::print("{}: {}; {} counts {} (NLINES), {} more than the file holds\n", path, heldText(n), controlPath,
                 n.counted, n.counted - n.wholeRecords);
      return c.status;
    case LineCountVerdict::Damaged: break;
  }
  // The findings come first, with their offsets, and then the reason why no comparison was
  // possible.
  printProblems(path, n.report);
  fmt::print("{}: NLINES {} of {} cannot be compared: {}\n", path, n.counted, controlPath, n.why);
  return c.status;
}

// Words the result of trimPastCount, which does all the checking and cutting. A refusal does not
// come back as a result but as an exception, so reaching the end means status 0.
int linesTrim(const std::string& path, const std::string& controlPath, bool dryRun,
              const std::optional<std::string>& listOption, std::optional<std::int64_t> cutBytes) {
  const TrimResult r = trimPastCount(path, controlPath, dryRun, listOption, cutBytes);
  const LineCount& n = r.n;
  // Tested before dryRun: with nothing past the count, a dry run and a real one have the same
  // thing to say.
  if (r.nothingPast)
    fmt::print("{}: {}, as {} counts (NLINES): nothing to cut\n", path, heldText(n), controlPath);
  else if (dryRun)
    fmt::print("{}: would cut {}; {} bytes ({}) would remain; nothing changed (--dry-run)\n", path, r.what,
               n.countedBytes, recordsText(n.counted));
  else
    fmt::print("{}: cut {}; {} bytes ({}) remain, as {} counts (NLINES)\n", path, r.what, n.countedBytes,
               recordsText(n.counted), controlPath);
  return 0;
}

// Holds the options of show, check and trim together; only one of them runs in a call. The numbers
// are kept as text, so that an empty string can mean "not given" and a malformed one is reported
// by the callbacks in the tool's own words.
struct LinesArguments {
  std::string file;
  std::string controlFile;
  bool csv = false;
  bool json = false;
  bool dryRun = false;
  std::string wlbeg;
  std::string ratiolg;
  std::string list;
  std::string cutBytes;
  // The default is text too and goes through the same conversion as a typed value.
  std::string from = "1";
  // Empty means to the end of the file.
  std::string count;
};

// An empty --list counts as none, and nullopt leaves the choice to the default list that the help
// describes.
std::optional<std::string> listOption(const LinesArguments& a) {
  if (a.list.empty()) return std::nullopt;
  return a.list;
}

}  // namespace

void addLinesCommand(CLI::App& app, int& status) {
  // Shared with the three callbacks, because the parser writes into these fields after this
  // function has returned.
  const auto a = std::make_shared<LinesArguments>();
  CLI::App* lines = addCommandGroup(app, "lines", "Show or check a line file (unit 12).");
  CLI::App* linesShowCmd = lines->add_subcommand("show", "Decode the 40-byte packed line records.");
  linesShowCmd->add_option("FILE", a->file, "the line file")->required();
  linesShowCmd->add_option("--from", a->from, "first record to show, from 1 (default 1)")->type_name("INT");
  linesShowCmd->add_option("--count", a->count, "number of records to show (default: to the end)")
      ->type_name("INT");
  CLI::Option* csv = linesShowCmd->add_flag("--csv", a->csv, "comma-separated values with a header line");
  CLI::Option* json = linesShowCmd->add_flag("--json", a->json, "a JSON array of objects");
  csv->excludes(json);
  CLI::Option* showControl = linesShowCmd->add_option(
      "--control", a->controlFile,
      "add the wavelength WL (nm) of each record from the WLBEG and RATIOLG of this control file "
      "(right for the records of the window it last ran)")->type_name("FILE");
  CLI::Option* wlbegOpt =
      linesShowCmd->add_option("--wlbeg", a->wlbeg, "add WL from this WLBEG (nm) and --ratiolg")->type_name("REAL");
  CLI::Option* ratiolgOpt =
      linesShowCmd->add_option("--ratiolg", a->ratiolg, "the RATIOLG for --wlbeg")->type_name("REAL");
  // In CLI11 needs works in one direction only, so it is stated both ways: neither value gives a
  // grid without the other.
  wlbegOpt->needs(ratiolgOpt);
  ratiolgOpt->needs(wlbegOpt);
  // WL has a single source, either the control file or the two options, so no rule is needed for
  // which one wins.
  showControl->excludes(wlbegOpt);
  showControl->excludes(ratiolgOpt);
  linesShowCmd->callback([a, &status] {
    // The numbers are checked before a file is opened, so a usage error is reported ahead of any
    // trouble with the files.
    const auto from = integerOption<std::int64_t>("--from", a->from);
    if (from < 1) throw UsageError("--from: records count from 1");
    // Here -1 is the internal mark for "to the end". The next line therefore turns away a typed
    // -1, which would otherwise pass for it; a typed 0 is let through.
    const std::int64_t count = a->count.empty() ? -1 : integerOption<std::int64_t>("--count", a->count);
    if (!a->count.empty() && count < 0) throw UsageError("--count: negative count");
    std::optional<LineGrid> grid;
    if (!a->controlFile.empty()) {
      const ControlRecord r = loadControlFile(a->controlFile).record;
      grid = lineGrid(r.WLBEG, r.RATIOLG);
      // A DataError, since the bad values stand in a file: the command ends with status 1. The
      // same failure from --wlbeg and --ratiolg below is a UsageError and ends with 2.
      if (!grid)
        throw DataError(a->controlFile, -1,
                        fmt::format("WLBEG {} and RATIOLG {} give no grid start (varnel refuses them)",
                                    exactDecimal(r.WLBEG), exactDecimal(r.RATIOLG)));
    } else if (!a->wlbeg.empty()) {
      // The parser has already made sure that both options came together. An overflowing number
      // arrives here as infinity, and lineGrid decides whether the pair gives a start.
      const double wlbeg = parseWavelength("--wlbeg", a->wlbeg), ratiolg = parseWavelength("--ratiolg", a->ratiolg);
      grid = lineGrid(wlbeg, ratiolg);
      if (!grid)
        throw UsageError(fmt::format("--wlbeg {} and --ratiolg {} give no grid start (varnel refuses them)",
                                     a->wlbeg, a->ratiolg));
    }
    // The order of the tests does not matter, as --csv and --json exclude each other; without
    // either it is the table.
    status = linesShow(a->file, from, count,
                       a->csv    ? LineFormat::Csv
                       : a->json ? LineFormat::Json
                                : LineFormat::Table,
                       grid);
  });
  CLI::App* linesCheckCmd = lines->add_subcommand(
      "check", "Verify the framing of every record; report a torn tail or a foreign record with its offset.");
  linesCheckCmd->add_option("FILE", a->file, "the line file")->required();
  linesCheckCmd->add_option("--control", a->controlFile,
                            "also compare the packed line records with this control file's NLINES, and what lies "
                            "past the count with the window a run of it appends: status 0 equal, 3 more that "
                            "'lines trim' cuts, 4 fewer, 5 more that it does not cut, 6 a run holds either file "
                            "(provisional), 1 another problem")
      ->type_name("FILE");
  CLI::Option* checkList = linesCheckCmd->add_option(
      "--list", a->list,
      "the source list that the records past the count are compared with (default: the list a run started "
      "here would read, FORT11 else fort.11)")->type_name("FILE");
  // The option is looked up by its name in this subcommand, so --control must have been added
  // before this line.
  checkList->needs("--control");
  linesCheckCmd->callback([a, &status] {
    // Without --control only the framing is checked, giving 0 or 1; with it the finer statuses
    // listed in the help apply.
    status = a->controlFile.empty() ? linesCheck(a->file) : linesCheckCount(a->file, a->controlFile, listOption(*a));
  });
  CLI::App* linesTrimCmd = lines->add_subcommand(
      "trim",
      "Cut a line file back to the NLINES records its control file counts, when what follows them is, byte "
      "for byte, the beginning of what a run of that control file appends (what a run stopped part way "
      "leaves, the last record perhaps cut short), computed from the source list. Both files are held under a "
      "varnel run's lock meanwhile; refused, with nothing changed, when a run holds either, when the file holds "
      "fewer records, when a foreign record stands among the counted ones, or when anything else lies past "
      "the count (then --cut-bytes cuts it on your word).");
  linesTrimCmd->add_option("FILE", a->file, "the line file")->required();
  linesTrimCmd->add_option("--control", a->controlFile, "the control file whose NLINES counts the lines")
      ->type_name("FILE")
      ->required();
  linesTrimCmd->add_flag("--dry-run", a->dryRun, "say what would be cut, change nothing");
  linesTrimCmd
      ->add_option("--list", a->list,
                   "the source list a run of the control file reads (default: the list a run started here "
                   "would read, FORT11 else fort.11)")
      ->type_name("FILE");
  linesTrimCmd
      ->add_option("--cut-bytes", a->cutBytes,
                   "cut whatever lies past the count without comparing it, when it is exactly N bytes "
                   "(the number 'lines check --control' reports)")
      ->type_name("N");
  linesTrimCmd->callback([a, &status] {
    // Left unset, trim compares what lies past the count before cutting it. Set, the number is the
    // exact size that is to be cut without comparison, so a typed 0 is not the same as leaving the
    // option out.
    std::optional<std::int64_t> cut;
    if (!a->cutBytes.empty()) {
      cut = integerOption<std::int64_t>("--cut-bytes", a->cutBytes);
      if (*cut < 0) throw UsageError("--cut-bytes: a negative number of bytes");
    }
    status = linesTrim(a->file, a->controlFile, a->dryRun, listOption(*a), cut);
  });
}

}  // namespace varnel::commands
