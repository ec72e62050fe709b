// varnel-tool source: what a source line list holds and what a window of
// it appends, whether it ascends, and a synthetic list written.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/control_record.h"
#include "formats/packed_line.h"
#include "formats/source_line.h"
#include "lib/command_errors.h"
#include "lib/control_file.h"
#include "lib/file_access.h"
#include "lib/generate_arguments.h"
#include "lib/json_text.h"
#include "lib/progress_display.h"
#include "lib/reversed_window.h"
#include "lib/source_list.h"
#include "lib/value_text.h"
#include "runtime/messages.h"
#include "varnel_tool/command.h"
#include "varnel_tool/refusal_text.h"
#include "varnel_tool/shown.h"

namespace varnel::commands {

namespace {

using namespace varnel::toolkit;

// Signed and 64 bits wide, so that byte offsets are worked out in 64 bits: with records of 8
// bytes, 3 whole records end at offset 24.
constexpr auto kSourceBytes = static_cast<std::int64_t>(kSourceRecordBytes);

// The items of a source record, as `source info --json` shows them.
struct SourceField {
  const char* name;
  // A plain function pointer, which the table's lambdas convert to because they capture nothing.
  // All items come out as 32 bits, so one signature serves the three.
  std::int32_t (*value)(const SourceLineRecord&);
};
// sourceInfo walks this table to build each record's JSON, so an item added here shows up there
// with no other change, while recordText names its own items.
constexpr SourceField kSourceFields[] = {
    {"KWL", [](const SourceLineRecord& r) { return r.KWL; }},
    {"KVALUE", [](const SourceLineRecord& r) { return std::int32_t{r.KVALUE}; }},
    {"KLOGF", [](const SourceLineRecord& r) { return std::int32_t{r.KLOGF}; }},
};

// Records are numbered from 1. The wavelength is worked out from KWL alone and labelled vacuum,
// even when the window asked about is in air.
std::string recordText(std::int64_t number, const SourceLineRecord& r) {
  return fmt::format("record {}: KWL {}, {} nm (vacuum)", number, r.KWL,
                     exactDecimal(sourceWavelength(r.KWL)));
}

// Refused, AboveList and BelowList return from the switch, as there is no start or stop to tell.
// Lines and RunFails go on to the search, and only Lines reaches the end and the appended range.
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
      // The wavelength is dereferenced without a test, so a prediction with this outcome must have
      // firstRecordWavelength set; BelowList needs lastRecordWavelength in the same way.
      append(out, "appends: 0 lines: record 1 at {} nm lies above WLMAX: the window lies below the list's first line\n",
             exactDecimal(*p.firstRecordWavelength));
      return;
    case WindowOutcome::BelowList:
      append(out, "appends: 0 lines: record {} at {} nm lies below WLMIN: the window lies above the list's last line\n",
             NRECSRC, exactDecimal(*p.lastRecordWavelength));
      return;
    case WindowOutcome::Lines:
    // A run that fails may have appended lines first, so its search and start are told like those
    // of a run that ends well.
    case WindowOutcome::RunFails: break;
  }
  // A failing run can come without the last record's wavelength. The search and start lines are
  // then left out and only the failure is told.
  if (p.lastRecordWavelength) {
    append(out, "search:  record 1 at {} nm, record {} at {} nm, {} probes\n",
           exactDecimal(*p.firstRecordWavelength), NRECSRC, exactDecimal(*p.lastRecordWavelength), p.probes);
    // Each probe lies strictly between the two ends, so the search never
    // ends on record 1, whatever its wavelength.
    const bool firstSkipped = p.ISTART == 2 && !p.startBelowFloor && *p.firstRecordWavelength >= p.WLMIN;
    // The first case that holds wins. With WLMIN 300, record 1 at 300.5 nm and a start at record 2
    // that is not below WLMIN, firstSkipped is true: record 1 lies inside the window and is still
    // not appended, which the text has to say.
    append(out, "start:   record {}{}\n", p.ISTART,
           p.startBelowFloor ? ", below WLMIN: the run appends it as well"
           : firstSkipped    ? ": record 1 lies at or above WLMIN too, but the search never starts at record 1, "
                               "so the run does not append it"
                             : ", the first at or above WLMIN");
  }
  // Ends the report here, since the lines below tell how a finished run stops and which range it
  // appended. The count is of the lines that went out before the failing read.
  if (p.outcome == WindowOutcome::RunFails) {
    append(out,
           "appends: {} line{} ({} bytes), then varnel stops with status {}: record {} is not wholly in the list\n",
           p.appended, p.appended == 1 ? "" : "s", p.appended * std::int64_t{kPackedRecordBytes}, p.failureStatus,
           p.failureRecord);
    return;
  }
  // Record numbers start at 1, which leaves 0 free to mean that no record above WLMAX was met
  // before the list ended.
  if (p.stopRecord != 0)
    append(out, "end:     record {} at {} nm is the first above WLMAX; it is read, not appended\n",
           p.stopRecord, exactDecimal(p.WLLAST));
  else
    append(out, "end:     the list ends first; its last record is appended\n");
  // The last record number is derived from the count: a start at record 5 with 3 lines appended
  // gives records 5 to 7. The line wavelengths are shown only when at least one line was appended.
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
  // The switch has no default, so a compiler that warns of unhandled enumerators points here when
  // an outcome is added. A window above or below the list appends nothing but is a normal end,
  // hence 0.
  switch (p.outcome) {
    case WindowOutcome::Refused: return p.refusalStatus;
    case WindowOutcome::RunFails: return p.failureStatus;
    case WindowOutcome::AboveList:
    case WindowOutcome::BelowList:
    case WindowOutcome::Lines: break;
  }
  return 0;
}

// Writes one member into an object that the caller has opened: it begins with the comma that parts
// it from the member before and closes only its own brace. The members of the first append are
// there for every outcome; a reader must test for the later ones.
void printWindowJson(const WindowPrediction& p, const WindowRequest& w, fmt::memory_buffer& out) {
  const char* outcome = "lines";
  switch (p.outcome) {
    case WindowOutcome::Refused: outcome = "refused"; break;
    case WindowOutcome::AboveList: outcome = "above_list"; break;
    case WindowOutcome::BelowList: outcome = "below_list"; break;
    case WindowOutcome::Lines: outcome = "lines"; break;
    case WindowOutcome::RunFails: outcome = "run_fails"; break;
  }
  // Doubled braces print as single ones. fmt writes a bool as true or false, which is already
  // valid JSON, so air needs no conversion.
  append(out,
         ",\n  \"window\": {{\"WLBEG\": {}, \"WLEND\": {}, \"IFVAC\": {}, \"air\": {}, \"WLMIN\": {}, "
         "\"WLMAX\": {}, "
         "\"outcome\": \"{}\", \"appended\": {}, \"append_bytes\": {}, \"run_status\": {}",
         jsonReal(w.WLBEG), jsonReal(w.WLEND), w.IFVAC, p.air, jsonReal(p.WLMIN), jsonReal(p.WLMAX), outcome,
         p.appended, p.appended * std::int64_t{kPackedRecordBytes}, runStatus(p));
  // Repeats the value of run_status, but the key is there only when the run is refused or fails,
  // so its presence alone tells those two from the rest.
  if (p.outcome == WindowOutcome::Refused) append(out, ", \"status\": {}", p.refusalStatus);
  if (p.outcome == WindowOutcome::RunFails)
    append(out, ", \"status\": {}, \"failing_record\": {}", p.failureStatus, p.failureRecord);
  if (p.firstRecordWavelength)
    append(out, ", \"first_record_wavelength\": {}", jsonReal(*p.firstRecordWavelength));
  if (p.lastRecordWavelength)
    append(out, ", \"last_record_wavelength\": {}", jsonReal(*p.lastRecordWavelength));
  // ISTART 0 means there is no start record to show, so the search's results are left out rather
  // than printed as zeros.
  if (p.ISTART != 0)
    append(out, ", \"probes\": {}, \"ISTART\": {}, \"start_below_floor\": {}", p.probes, p.ISTART,
           p.startBelowFloor);
  if (p.outcome == WindowOutcome::Lines) {
    // With no stop record the 0 goes out as a bare null, so that a reader cannot take it for a
    // record number.
    append(out, ", \"stop_record\": {}, \"WLLAST\": {}",
           p.stopRecord == 0 ? "null" : std::to_string(p.stopRecord), jsonReal(p.WLLAST));
    // Without this test an empty window starting at record 5 would give last_record 4, one before
    // its first_record.
    if (p.appended > 0)
      append(out,
             ", \"first_record\": {}, \"last_record\": {}, \"first_line_wavelength\": {}, "
             "\"last_line_wavelength\": {}",
             p.ISTART, p.ISTART + p.appended - 1, jsonReal(p.firstLineWavelength),
             jsonReal(p.lastLineWavelength));
  }
  append(out, "}}");
}

// `windowNotes`: what the tool says of the window itself, each naming its file.
int sourceInfo(const std::string& path, const std::optional<WindowRequest>& window, bool json,
               const std::vector<std::string>& windowNotes) {
  // The list is described whether or not a window is asked for. The prediction is set exactly when
  // the window is, which is why the code below may dereference the window after testing only the
  // prediction.
  const SourceListInfo info = describeSourceList(path);
  std::optional<WindowPrediction> prediction;
  if (window) prediction = predictWindow(path, *window);

  // The whole report is gathered here and written in one go at the end, so an exception while it
  // is being built leaves no half-printed report or broken JSON behind.
  fmt::memory_buffer out;
  std::vector<std::string> notes;
  // The tail starts right after the whole records: a file of 83 bytes holds 10 records of 8 bytes,
  // and its 3 torn bytes are reported at offset 80.
  if (info.tornBytes > 0)
    notes.push_back(fmt::format("offset {}: torn tail: {} bytes after the last whole record",
                                info.records * kSourceBytes, info.tornBytes));
  // The search reads only KWL, the first 4 bytes, of the last record.
  if (info.records == NRECSRC - 1 && info.tornBytes >= 4)
    notes.push_back(fmt::format("record {} is torn: a run whose lines reach it stops there with status {}",
                                NRECSRC, int{kNonexistentRecord}));
  else if (info.records < NRECSRC)
    notes.push_back(fmt::format("varnel reads record {}, which this list does not hold: a run stops with "
                                "status {} unless its window lies below record 1",
                                NRECSRC, int{kNonexistentRecord}));
  else if (info.records > NRECSRC)
    notes.push_back(fmt::format("varnel never reads past record {}", NRECSRC));
  // The JSON form carries the notes inside its object, so that one object is the whole output. The
  // text form sends them through note() after the report.
  if (json) {
    append(out, "{{\n  \"file\": {},\n  \"bytes\": {},\n  \"records\": {},\n  \"torn_bytes\": {}",
           jsonString(path), info.bytes, info.records, info.tornBytes);
    // A record that is absent becomes null instead of being dropped, so both keys can be relied
    // on. The item values are added as number text, without quotes.
    auto rec = [&](const char* name, std::int64_t n, const std::optional<SourceLineRecord>& r) {
      if (!r) return append(out, ",\n  \"{}\": null", name);
      JsonObject o;
      o.add("record", std::to_string(n));
      for (const SourceField& f : kSourceFields) o.add(f.name, std::to_string(f.value(*r)));
      o.add("wavelength", jsonReal(sourceWavelength(r->KWL)));
      append(out, ",\n  \"{}\": {}", name, o.text());
    };
    rec("first", 1, info.first);
    // The number of the last record equals the count of whole records, because numbering starts at
    // 1; torn bytes do not count.
    rec("last", info.records, info.last);
    // Has to come while the outer object is still open, between the last record and the notes.
    if (prediction) printWindowJson(*prediction, *window, out);
    append(out, ",\n  \"notes\": [");
    for (std::size_t k = 0; k < notes.size(); ++k)
      append(out, "{}{}", k == 0 ? "" : ", ", jsonString(notes[k]));
    // Both sets of notes share one array, so the comma is dropped only for the first element of
    // the whole array. With two list notes and one window note, k is 0 but notes is not empty, and
    // the comma is printed.
    for (std::size_t k = 0; k < windowNotes.size(); ++k)
      append(out, "{}{}", k == 0 && notes.empty() ? "" : ", ", jsonString(windowNotes[k]));
    append(out, "]\n}}\n");
  } else {
    append(out, "{}: {} records of 8 bytes ({} bytes)\n", path, info.records, info.bytes);
    if (info.first) append(out, "first:   {}\n", recordText(1, *info.first));
    if (info.last) append(out, "last:    {}\n", recordText(info.records, *info.last));
    if (prediction) printWindowText(*prediction, *window, out);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  // The list's own notes do not name the file, so the path is put in front here; the window's
  // notes already carry theirs.
  if (!json) {
    for (const std::string& n : notes) note(path + ": " + n);
    for (const std::string& n : windowNotes) note(n);
  }
  // With a window, the command ends with the status predicted for the run. Without one it is 0,
  // even when the notes tell of a torn or short list.
  return prediction ? runStatus(*prediction) : 0;
}

// Passes over the list once through checkSourceOrder, then prints the findings, any note and a
// summary. The result is 1 if a problem was found, else 0.
int sourceCheck(const std::string& path, bool showProgress) {
  ProgressDisplay progress("checking " + path + ", records", showProgress);
  const SourceOrderReport report =
      checkSourceOrder(path, [&](std::int64_t done, std::int64_t total) { progress.update(done, total); });
  // The display has to go before the first finding is printed, or the two would mix on a terminal.
  progress.erase();
  int problems = 0;
  // The report keeps only the first falls in detail and counts them all in descents. Each is
  // placed at the record that falls, not the one before it: record 3 gives offset 16.
  for (const OrderFinding& f : report.firstDescents) {
    fmt::print("{}: offset {}: record {}: KWL {} below KWL {} of record {}\n", path,
               (f.record - 1) * kSourceBytes, f.record, f.kwl, f.previousKwl, f.record - 1);
  }
  // With 25 falls of which 10 are kept, this reports 15 more. The casts keep the comparison and
  // the subtraction signed.
  if (report.descents > static_cast<std::int64_t>(report.firstDescents.size()))
    fmt::print("{}: ... and {} more places where KWL falls\n", path,
               report.descents - static_cast<std::int64_t>(report.firstDescents.size()));
  // Adds 1 however many falls there are, since problems counts kinds of problem and is only ever
  // compared with 0.
  problems += report.descents > 0;
  if (report.tornBytes > 0) {
    fmt::print("{}: offset {}: torn tail: {} bytes after the last whole record\n", path,
               report.records * kSourceBytes, report.tornBytes);
    ++problems;
  }
  if (report.records < NRECSRC) {
    // The offset is the end of the file, torn bytes included, whereas the record count covers
    // whole records only.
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
  // KWL does not fall in this branch, so "see above" can only mean the torn tail or the short
  // list. Equal neighbours are no fall, hence "never decreases".
  if (report.descents == 0)
    fmt::print("{}: {} records ({} bytes), KWL never decreases{}\n", path, report.records, report.bytes,
               problems == 0 ? "" : ", but see above");
  else
    fmt::print("{}: {} records ({} bytes), KWL falls at {} place{}\n", path, report.records, report.bytes,
               report.descents, report.descents == 1 ? "" : "s");
  // Falls, a torn tail and a short list each lead to 1. Records with KLOGF 0 get a note but are
  // not counted, so a list with nothing else to report still ends with 0.
  return problems == 0 ? 0 : 1;
}

// One set of values serves info, check and generate. Each of them binds its FILE to the same
// member, and the rest keep their defaults when the chosen subcommand has no such option.
struct SourceArguments {
  std::string file;
  // Empty when --control is not given, which is how the callback tells.
  std::string controlFile;
  bool json = false;
  bool air = false;
  bool noProgress = false;
  bool force = false;
  // WLBEG and WLEND as typed, or empty without --window. They stay text so that parseWavelength
  // does the reading and a refusal can quote the user's own words.
  std::vector<std::string> window;
  // source generate
  std::string out;
  GenerateArguments generate;
  bool reuse = false;
  bool verbose = false;
};

// Settles the file name and the options before anything is written. Failures leave as exceptions,
// so the only value returned is 0.
int sourceGenerate(const SourceArguments& a) {
  // Naming the file both ways is accepted when the two texts are equal. They are compared as
  // typed, so list.bin and ./list.bin count as different files.
  if (!a.file.empty() && !a.out.empty() && a.file != a.out)
    throw UsageError("give the list's file once: as FILE or as --out FILE");
  const std::string out = a.out.empty() ? a.file : a.out;
  // Either FILE or --out will do, so the parser can require neither of them and the check is made
  // here.
  if (out.empty()) throw UsageError("the file to write is required: FILE or --out FILE");
  const SourceListOptions o = sourceListOptions(a.generate);
  // The result goes on to the report, which has to tell a list just written from one that was
  // kept.
  const bool wrote = generateSourceList(out, o, a.reuse, a.force);
  // The list is in place; a report that cannot be written still fails the command.
  if (a.verbose && (std::fputs((generatedListReport(out, o, wrote) + "\n").c_str(), stdout) < 0 ||
                    std::fflush(stdout) != 0))
    throw DataError("standard output", -1, std::strerror(errno));
  return 0;
}

}  // namespace

void addSourceCommand(CLI::App& app, int& status) {
  // The options write into this object and the callbacks read it during parsing, after this
  // function has returned. The copies of the pointer in the callbacks keep it alive; a local
  // object would be gone by then. status is held by reference, so it must outlive the parse.
  const auto a = std::make_shared<SourceArguments>();
  CLI::App* source =
      addCommandGroup(app, "source", "Inspect, check or generate a source line list (unit 11).");
  CLI::App* sourceInfoCmd = source->add_subcommand(
      "info", "Record count and end records; with a window, what a run would append, found by bisection.");
  sourceInfoCmd->add_option("FILE", a->file, "the source line list")->required();
  // Takes exactly two values, so a FILE that follows them is left for its own option.
  CLI::Option* windowOpt =
      sourceInfoCmd->add_option("--window", a->window, "WLBEG WLEND in nm, as the control record holds them")
          ->type_name("REAL")
          ->expected(2)
          ->allow_extra_args(false);
  // The flag only chooses the IFVAC of a window typed by hand, so it means nothing without
  // --window.
  CLI::Option* airOpt =
      sourceInfoCmd->add_flag("--air", a->air, "air wavelengths (IFVAC 0); default vacuum (IFVAC 1)")
          ->needs(windowOpt);
  CLI::Option* controlOpt = sourceInfoCmd->add_option(
      "--control", a->controlFile, "take WLBEG, WLEND, IFVAC and RATIOLG from a control file")
      ->type_name("FILE");
  // A control file brings its own window and IFVAC. Without these exclusions the callback would
  // take --window and silently pass over the control file.
  controlOpt->excludes(windowOpt);
  controlOpt->excludes(airOpt);
  sourceInfoCmd->add_flag("--json", a->json, "print one JSON object");
  // Makes at most one window request, from --window or from the control file. With neither, w
  // stays empty and sourceInfo only describes the list.
  sourceInfoCmd->callback([a, &status] {
    std::optional<WindowRequest> w;
    std::vector<std::string> notes;
    if (!a->window.empty()) {
      // RATIOLG keeps the value a new WindowRequest starts with, because --window gives none.
      w.emplace();
      // The option's expected(2) has already made sure that both elements exist.
      w->WLBEG = parseWavelength("--window WLBEG", a->window[0]);
      w->WLEND = parseWavelength("--window WLEND", a->window[1]);
      w->IFVAC = a->air ? 0 : 1;
      // As `control set` refuses to write it; a control file that holds one
      // all the same is predicted as the run takes it, with a note.
      if (const std::optional<std::string> reversed = reversedWindowText(w->WLBEG, w->WLEND))
        throw UsageError("--window " + a->window[0] + " " + a->window[1] + ": " + *reversed + "; give WLBEG first");
    } else if (!a->controlFile.empty()) {
      const ControlRecord r = loadControlFile(a->controlFile).record;
      // The values go in by position, so this line depends on the order in WindowRequest. IFVAC is
      // passed on as the file holds it, not reduced to 0 or 1.
      w = WindowRequest{r.WLBEG, r.WLEND, r.IFVAC, r.RATIOLG};
      if (const std::optional<std::string> reversed = reversedWindowText(r.WLBEG, r.WLEND))
        notes.push_back(a->controlFile + ": " + *reversed);
    }
    status = sourceInfo(a->file, w, a->json, notes);
  });
  CLI::App* sourceCheckCmd = source->add_subcommand(
      "check", "Verify that KWL never decreases over the whole list (progress on a terminal).");
  sourceCheckCmd->add_option("FILE", a->file, "the source line list")->required();
  sourceCheckCmd->add_flag("--no-progress", a->noProgress, "no progress display (as VARNEL_NO_PROGRESS=1)");
  // The flag switches the display off while sourceCheck asks whether to show it, hence the
  // negation.
  sourceCheckCmd->callback([a, &status] { status = sourceCheck(a->file, !a->noProgress); });

  CLI::App* gen = source->add_subcommand(
      "generate",
      "Write a synthetic full-size list to FILE (or --out FILE), the same bytes for the same options. "
      "It is written under a temporary name, flushed to disk and renamed over FILE, so a run reading "
      "the old list goes on reading it and a crash leaves the old file or the whole new one. An "
      "existing FILE is replaced only when it looks like a source line list.");
  // Not marked as required, unlike the FILE of info and check, because --out may name the list
  // instead.
  gen->add_option("FILE", a->file, "the list to write");
  gen->add_option("--out", a->out, "the list to write")->type_name("FILE");
  // The defaults quoted in these help texts are written by hand, so a changed default has to be
  // changed here as well.
  gen->add_option("--seed", a->generate.seed, "seed of the draws (default 1)")->type_name("UINT");
  gen->add_option("--records", a->generate.records, "number of records (default 65912356)")->type_name("INT");
  gen->add_option("--bytes", a->generate.bytes, "cut the file to N bytes, or extend it with zero bytes")
      ->type_name("INT");
  gen->add_option("--first-kwl", a->generate.firstKwl, "KWL of record 1 (default 11407565, about 300 nm)")
      ->type_name("INT");
  gen->add_option("--last-kwl", a->generate.lastKwl, "KWL of the last record (default 18420681, about 10000 nm)")
      ->type_name("INT");
  // One value for each --set, so that a FILE after it is not taken for another placement.
  gen->add_option("--set", a->generate.placed,
                  "N:KWL:KVALUE:KLOGF, place record N; neighbours are clamped to keep the order")
      ->type_name("INT:INT:INT:INT")
      ->allow_extra_args(false);
  gen->add_flag("--no-zero-klogf", a->generate.noZeroKlogf, "a drawn KLOGF of 0 becomes -1");
  gen->add_flag("--reuse", a->reuse, "keep FILE when its size and FILE.stamp match these options");
  gen->add_flag("--force", a->force,
                "replace FILE even when it does not look like a source line list (a line file, a control file, "
                "an empty file or a file of no known kind, which are otherwise refused)");
  gen->add_flag("--verbose", a->verbose, "say what was written or kept");
  gen->callback([a, &status] { status = sourceGenerate(*a); });
}

}  // namespace varnel::commands
