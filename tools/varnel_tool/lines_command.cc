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

enum class LineFormat { Table, Csv, Json };

// The columns of `lines show`: the eight items of a packed line, each with
// its width in the table.
struct PackedField {
  const char* name;
  int width;
  Shown (*value)(const PackedLineRecord&);
};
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

int linesShow(const std::string& path, std::int64_t from, std::int64_t count, LineFormat format,
              const std::optional<LineGrid>& grid) {
  constexpr int kWavelengthWidth = 20;
  auto wavelength = [&](const PackedLineRecord& r) { return shown(gridWavelength(*grid, r.LINEPOS)); };
  fmt::memory_buffer out;
  auto flush = [&] {
    std::fwrite(out.data(), 1, out.size(), stdout);
    out.clear();
  };
  bool begun = false;
  auto begin = [&] {
    begun = true;
    switch (format) {
      case LineFormat::Table:
        // Lower case as in the CSV and the JSON: the record's place in the
        // file, not one of its items, whose names are capitals.
        append(out, "{:>{}}", "record", kRecordColumnWidth);
        for (const PackedField& f : kPackedFields) {
          append(out, " {:>{}}", f.name, f.width);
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
        append(out, "{}\n{}", first ? "" : ",", o.text());
        break;
      }
    }
    first = false;
    if (out.size() > (std::size_t{1} << 16)) flush();
  };
  // What was read before a bad record is printed, and a JSON array closed.
  struct Close {
    LineFormat format;
    const bool& begun;
    fmt::memory_buffer& buffer;
    decltype(flush)& f;
    ~Close() {
      if (!begun) return;
      if (format == LineFormat::Json) append(buffer, "\n]\n");
      f();
    }
  } close{format, begun, out, flush};
  readPackedLines(path, from, count, begin, each);
  return 0;
}

void printProblems(const std::string& path, const LineFileReport& report) {
  for (const LineFileFinding& f : report.problems) fmt::print("{}: offset {}: {}\n", path, f.offset, f.what);
  if (report.problemCount > static_cast<std::int64_t>(report.problems.size()))
    fmt::print("{}: ... and {} more problems\n", path,
               report.problemCount - static_cast<std::int64_t>(report.problems.size()));
}

// Statuses of `lines check --control`; the last one also of `lines check`.
constexpr int kLinesEqual = 0;
constexpr int kLinesMore = 3;      // and `lines trim` cuts them
constexpr int kLinesFewer = 4;
constexpr int kLinesUncut = 5;     // more, which `lines trim` does not cut
constexpr int kLinesProvisional = 6;  // a run holds the line file or the control file

// "a varnel run or a varnel-tool command holds A and B" (the locks of
// both name no process), or "process P holds A and B" for a lock that
// names one, each file with its own process when they differ.
std::string holdersText(const std::vector<std::pair<std::string, LockHolderInfo>>& held) {
  const bool one = held.size() == 1 || held[0].second.pid == held[1].second.pid;
  std::string files;
  for (const auto& [file, h] : held) {
    files += files.empty() ? "" : " and ";
    files += file;
    if (!one && h.pid > 0) files += fmt::format(" (process {})", h.pid);
  }
  const pid_t pid = held[0].second.pid;
  return one && pid > 0 ? fmt::format("process {} holds {}", pid, files)
                        : "a varnel run or a varnel-tool command holds " + files;
}

int linesCheck(const std::string& path) {
  const ReadOnlyFile file(path);
  // A run appending to the file leaves part of a record at its end between
  // two writes: while it holds the file that is no fault, and the rest of
  // what is read may change a moment later.
  const std::optional<LockHolderInfo> holder = runLockHolder(file.fd);
  ProgressDisplay progress("checking " + path);
  LineFileReport report = checkLineFileOpen(file.fd, path, file.size,
                                            [&](std::int64_t done, std::int64_t total) { progress.update(done, total); });
  progress.erase();
  std::int64_t tornBytes = 0;
  if (holder && report.tornTailOffset >= 0) {
    tornBytes = report.bytes - report.tornTailOffset;
    std::erase_if(report.problems, [&](const LineFileFinding& f) { return f.offset == report.tornTailOffset; });
    --report.problemCount;
    report.uncheckedBytes -= tornBytes;
  }
  printProblems(path, report);
  std::string summary = fmt::format("{}: {} packed line record{}", path, report.packedLines,
                                    report.packedLines == 1 ? "" : "s");
  if (report.otherRecords > 0)
    summary += fmt::format(", {} other record{}", report.otherRecords, report.otherRecords == 1 ? "" : "s");
  if (tornBytes > 0) summary += fmt::format(" and a torn record of {} byte{}", tornBytes, tornBytes == 1 ? "" : "s");
  summary += fmt::format(" ({} bytes)", report.bytes);
  if (report.uncheckedBytes > 0)
    summary += fmt::format(", {} byte{} at the end unchecked", report.uncheckedBytes,
                           report.uncheckedBytes == 1 ? "" : "s");
  if (report.problemCount == 0)
    summary += holder ? "" : ": framing intact";
  else
    summary += fmt::format(": {} problem{}", report.problemCount, report.problemCount == 1 ? "" : "s");
  fmt::print("{}\n", summary);
  if (holder) {
    fmt::print("{}: {}: it may be appending or cutting now, so this result is provisional; check again when it "
               "has ended\n",
               path, holdersText({{path, *holder}}));
    return kLinesProvisional;
  }
  return report.problemCount == 0 ? 0 : 1;
}

constexpr auto kRecordBytes = static_cast<std::int64_t>(kPackedRecordBytes);

std::string records(std::int64_t n) { return fmt::format("{} record{}", n, n == 1 ? "" : "s"); }
std::string linesText(std::int64_t n) { return fmt::format("{} line{}", n, n == 1 ? "" : "s"); }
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
    text = span(n.counted + 1, n.counted + n.extraRecords);
    if (const std::optional<LineGrid> grid = lineGrid(control.WLBEG, control.RATIOLG); grid && onGrid) {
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
  if (!n.tailFramed) {
    const std::int64_t other = n.tailBytes - n.extraRecords * kRecordBytes;
    text += fmt::format("{}{} byte{} that are no packed line records ({})", text.empty() ? "" : " and ", other,
                        other == 1 ? "" : "s", n.obstacle);
  }
  return text;
}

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
  bool cut = false;
  std::string what;    // what the records are
  std::string advice;  // what to do instead, when they are not cut
  // The first record past the count is known to be none of the window's.
  bool otherGrid = false;
};

// The window's line J that the file does not hold where it should.
std::string mismatchText(const TailMatch& m, const ControlRecord& control) {
  const std::int64_t record = m.mismatchOffset / kRecordBytes + 1;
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
  return fmt::format("record {} differs from the window's line {} at its byte {}", record, m.windowRecord,
                     m.mismatchByte + 1);
}

// The records of a stretch of `bytes` from `offset`: "records A to B" and a
// torn record after them.
std::string stretchText(std::int64_t offset, std::int64_t bytes) {
  const std::int64_t first = offset / kRecordBytes + 1, whole = bytes / kRecordBytes, torn = bytes % kRecordBytes;
  std::string text = whole > 0 ? span(first, first + whole - 1) : "";
  if (torn > 0) text += fmt::format("{}the first {} bytes of record {}", text.empty() ? "" : " and ", torn, first + whole);
  return text;
}

TailVerdict judgeTail(const TailMatch& m, const std::optional<TailMatch>& rerun, const LineCount& n,
                      const std::string& path, const std::string& controlPath, const ControlRecord& control,
                      const std::string& why) {
  TailVerdict v;
  const std::string window = "the window that " + controlPath + " names";
  const std::string guide = "see \"Lines past the count\" in the user's guide";
  const std::string cutAll = fmt::format("'varnel-tool lines trim {} --control {} --cut-bytes {}'", path,
                                         controlPath, n.tailBytes);
  if (!why.empty()) {
    v.what = why;
    v.advice = guide;
    return v;
  }
  if (rerun) {
    const std::int64_t k = rerun->runs[0] / kRecordBytes, N = rerun->runs[1] / kRecordBytes;
    const std::int64_t before = rerun->from / kRecordBytes;
    v.what = fmt::format("{} are the first {} of {}, left by a run of it that stopped, and {} the whole window "
                         "again, of a run made on top of them without a trim between; NLINES {} counts the {} "
                         "before them and that run's {}, {} short of the file",
                         span(before + 1, before + k), linesText(k), window,
                         span(before + k + 1, before + k + N), n.counted, records(before), linesText(N),
                         records(k));
    v.advice = fmt::format("to go back to the {} records before them: 'varnel-tool control set {} NLINES={}', "
                           "then 'varnel-tool lines trim {} --control {} --cut-bytes {}', then run the window again",
                           before, controlPath, before, path, controlPath, (k + N) * kRecordBytes);
    return v;
  }
  switch (m.shape) {
    case TailShape::WindowStart: {
      v.cut = true;
      const std::int64_t whole = n.tailBytes / kRecordBytes, torn = n.tailBytes % kRecordBytes;
      v.what = whole > 0 ? fmt::format("the first {} of {}", linesText(whole), window)
                         : "the start of the first line of " + window;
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
      v.what = fmt::format("{} are the whole of {} ({}), and {} more byte{} follow{}: not what a run of it leaves",
                           stretchText(m.from, m.runs[0]), window, linesText(m.windowRecords),
                           m.size - m.from - m.runs[0], m.size - m.from - m.runs[0] == 1 ? "" : "s",
                           m.runCount > 1 ? " (the window again from its start)" : "");
      break;
    case TailShape::RestartedWindow:
      v.what = fmt::format("{} are the first {} of {}, and {} the window again from its start{}: a run of it "
                           "was made on top of one that stopped, without a trim between",
                           stretchText(m.from, m.runs[0]), linesText(m.runs[0] / kRecordBytes), window,
                           stretchText(m.from + m.runs[0], m.size - m.from - m.runs[0]),
                           m.runCount > 2 ? fmt::format(", {} times", m.runCount - 1) : "");
      v.advice = "to go back to the count: " + cutAll + ", then run the window again";
      return v;
    case TailShape::NotWindowStart:
      v.otherGrid = m.runs.empty();
      if (m.runs.empty())
        v.what = fmt::format("they are not the start of {}: {}", window, mismatchText(m, control));
      else
        v.what = fmt::format("{} are the first {} of {}, but {}", stretchText(m.from, m.runs[0]),
                             linesText(m.runs[0] / kRecordBytes), window, mismatchText(m, control));
      // Zero bytes hold no line: what lies past the count is at most the
      // window's beginning, which a rerun appends again.
      if (m.zeroBytes > 0 && m.zeroOffset + m.zeroBytes == m.size) {
        v.advice = "nothing past the count holds more than a rerun appends: cut it with " + cutAll +
                   ", then run the window again";
        return v;
      }
      break;
  }
  v.advice = guide;
  return v;
}

TailVerdict tailVerdict(int fd, const std::string& path, std::int64_t size, const LineCount& n,
                        const std::string& controlPath, const ControlRecord& control,
                        const std::optional<std::string>& listOption, int controlFd) {
  // The list the run would read; without it nothing can be shown.
  std::optional<WindowRecords> window;
  std::string listPath;
  try {
    listPath = runListPath(listOption);
    window.emplace(listPath, control);
  } catch (const DataError& e) {
    return judgeTail({}, std::nullopt, n, path, controlPath, control,
                     fmt::format("the list cannot be read ({}), so nothing shows that they are lines of the window "
                                 "that {} names{}",
                                 e.what(), controlPath, listOption ? "" : " (--list names the list)"));
  }
  WindowRecords& w = *window;
  struct stat ls {};
  const bool known = ::fstat(w.list.fd, &ls) == 0;
  for (const auto& [otherFd, name] : {std::pair{fd, &path}, std::pair{controlFd, &controlPath}}) {
    struct stat st {};
    if (known && ::fstat(otherFd, &st) == 0 && st.st_dev == ls.st_dev && st.st_ino == ls.st_ino)
      throw DataError(listPath, -1, "is " + *name + " itself, not the list");
  }
  ProgressDisplay shown("comparing " + path + " with the window of " + controlPath);
  const Progress progress = [&](std::int64_t done, std::int64_t total) { shown.update(done, total); };
  const TailMatch m = matchWindowTail(fd, path, size, n.countedBytes, w, progress);
  if (m.shape == TailShape::NoLines) {
    TailVerdict v = judgeTail(m, std::nullopt, n, path, controlPath, control,
                              fmt::format("a run of {} appends no lines{}, so they are none of its lines",
                                          controlPath, w.appendsNothing.empty() ? "" : " (" + w.appendsNothing + ")"));
    v.otherGrid = true;
    return v;
  }
  std::optional<TailMatch> rerun;
  if (m.shape == TailShape::NotWindowStart && m.runs.empty())
    rerun = matchCountedRerun(fd, path, size, static_cast<std::int32_t>(n.counted), w, progress);
  shown.erase();
  return judgeTail(m, rerun, n, path, controlPath, control, "");
}

int linesCheckCount(const std::string& path, const std::string& controlPath,
                    const std::optional<std::string>& listOption) {
  const ReadOnlyFile controlFile(controlPath);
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
  if (!held.empty()) {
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
      const TailVerdict v =
          tailVerdict(file.fd, path, file.size, n, controlPath, control.record, listOption, controlFile.fd);
      fmt::print("{}: offset {}: beyond the count: {}: {}{}\n", path, n.countedBytes,
                 beyondTheCount(n, control.record, !v.otherGrid),
                 v.what, v.cut ? " ('varnel-tool lines trim' cuts them)" : "; 'varnel-tool lines trim' does not cut them; " + v.advice);
      return v.cut ? kLinesMore : kLinesUncut;
    }
    case LineCountVerdict::Fewer:
      fmt::print("{}: {}; {} counts {} (NLINES), {} more than the file holds\n", path, heldText(n), controlPath,
                 n.counted, n.counted - n.wholeRecords);
      return kLinesFewer;
    case LineCountVerdict::Damaged: break;
  }
  printProblems(path, n.report);
  fmt::print("{}: NLINES {} of {} cannot be compared: {}\n", path, n.counted, controlPath, n.why);
  return 1;
}

int linesTrim(const std::string& path, const std::string& controlPath, bool dryRun,
              const std::optional<std::string>& listOption, std::optional<std::int64_t> cutBytes) {
  // The control file first, so that no run can start between the count and
  // the cut: a run connects the line file, then the control file, and
  // either lock held here makes it fail before it writes.
  LockedFile control(controlPath);
  if (control.missing()) throw DataError(controlPath, -1, "cannot open: " + std::string(std::strerror(ENOENT)));
  const ControlFileContent c = readControlFileHead(control.fd, controlPath, control.size);
  // Before the second lock, which the first would refuse: two opens of one
  // file hold two locks that conflict.
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == control.device &&
                         static_cast<std::uint64_t>(st.st_ino) == control.inode)
    throw DataError(path, -1, "is the control file " + controlPath + " itself");
  LockedFile lines(path);
  if (lines.missing()) throw DataError(path, -1, "cannot open: " + std::string(std::strerror(ENOENT)));
  if (lines.device == control.device && lines.inode == control.inode)
    throw DataError(path, -1, "is the control file " + controlPath + " itself");
  ProgressDisplay progress("checking " + path);
  const LineCount n = countLines(lines.fd, path, lines.size, c.record.NLINES,
                                 [&](std::int64_t done, std::int64_t total) { progress.update(done, total); });
  progress.erase();
  switch (n.verdict) {
    case LineCountVerdict::Equal:
      if (cutBytes && *cutBytes != 0)
        throw DataError(path, -1,
                        fmt::format("holds {}, as {} counts (NLINES): no bytes lie past the count, not the {} "
                                    "that --cut-bytes confirms: nothing cut",
                                    heldText(n), controlPath, *cutBytes));
      fmt::print("{}: {}, as {} counts (NLINES): nothing to cut\n", path, heldText(n), controlPath);
      return 0;
    case LineCountVerdict::Fewer:
      throw DataError(path, -1,
                      fmt::format("holds {}, fewer than the {} that NLINES of {} counts: nothing cut",
                                  heldText(n), n.counted, controlPath));
    case LineCountVerdict::Damaged:
      throw DataError(path, -1,
                      fmt::format("{}NLINES {} of {} cannot be matched: {}: nothing cut",
                                  n.obstacle.empty() ? "" : n.obstacle + ": ", n.counted, controlPath, n.why));
    case LineCountVerdict::More: break;
  }
  std::string what;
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
    if (!v.cut)
      throw DataError(path, n.countedBytes,
                      fmt::format("beyond the count: {}: {}: nothing cut; {}", beyond, v.what, v.advice));
    what = fmt::format("{} bytes from offset {}: {}, {}", n.tailBytes, n.countedBytes, beyond, v.what);
  }
  if (dryRun) {
    fmt::print("{}: would cut {}; {} bytes ({}) would remain; nothing changed (--dry-run)\n", path, what,
               n.countedBytes, records(n.counted));
    return 0;
  }
  lines.cutTo(n.countedBytes);
  fmt::print("{}: cut {}; {} bytes ({}) remain, as {} counts (NLINES)\n", path, what, n.countedBytes,
             records(n.counted), controlPath);
  return 0;
}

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
  std::string from = "1";
  std::string count;
};

std::optional<std::string> listOption(const LinesArguments& a) {
  if (a.list.empty()) return std::nullopt;
  return a.list;
}

}  // namespace

void addLinesCommand(CLI::App& app, int& status) {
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
  wlbegOpt->needs(ratiolgOpt);
  ratiolgOpt->needs(wlbegOpt);
  showControl->excludes(wlbegOpt);
  showControl->excludes(ratiolgOpt);
  linesShowCmd->callback([a, &status] {
    const auto from = integerOption<std::int64_t>("--from", a->from);
    if (from < 1) throw UsageError("--from: records count from 1");
    const std::int64_t count = a->count.empty() ? -1 : integerOption<std::int64_t>("--count", a->count);
    if (!a->count.empty() && count < 0) throw UsageError("--count: negative count");
    std::optional<LineGrid> grid;
    if (!a->controlFile.empty()) {
      const ControlRecord r = loadControlFile(a->controlFile).record;
      grid = lineGrid(r.WLBEG, r.RATIOLG);
      if (!grid)
        throw DataError(a->controlFile, -1,
                        fmt::format("WLBEG {} and RATIOLG {} give no grid start (varnel refuses them)",
                                    exactDecimal(r.WLBEG), exactDecimal(r.RATIOLG)));
    } else if (!a->wlbeg.empty()) {
      const double wlbeg = parseWavelength("--wlbeg", a->wlbeg), ratiolg = parseWavelength("--ratiolg", a->ratiolg);
      grid = lineGrid(wlbeg, ratiolg);
      if (!grid)
        throw UsageError(fmt::format("--wlbeg {} and --ratiolg {} give no grid start (varnel refuses them)",
                                     a->wlbeg, a->ratiolg));
    }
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
  checkList->needs("--control");
  linesCheckCmd->callback([a, &status] {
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
    std::optional<std::int64_t> cut;
    if (!a->cutBytes.empty()) {
      cut = integerOption<std::int64_t>("--cut-bytes", a->cutBytes);
      if (*cut < 0) throw UsageError("--cut-bytes: a negative number of bytes");
    }
    status = linesTrim(a->file, a->controlFile, a->dryRun, listOption(*a), cut);
  });
}

}  // namespace varnel::commands
