// The one verdict of a line file's count against its control file and of
// what lies past the count; see the header.

#include "lib/line_count_verdict.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "formats/packed_line.h"
#include "lib/command_errors.h"
#include "lib/control_file.h"
#include "lib/progress_display.h"
#include "lib/value_text.h"
#include "lib/window_records.h"
#include "lib/window_tail.h"

namespace varnel::toolkit {

namespace {

constexpr auto kRecordBytes = static_cast<std::int64_t>(kPackedRecordBytes);

std::string linesText(std::int64_t n) { return fmt::format("{} line{}", n, n == 1 ? "" : "s"); }
std::string span(std::int64_t first, std::int64_t last) {
  return first == last ? fmt::format("record {}", first) : fmt::format("records {} to {}", first, last);
}


}  // namespace

std::string recordsText(std::int64_t n) { return fmt::format("{} record{}", n, n == 1 ? "" : "s"); }

std::string beyondTheCount(const LineCount& n, const ControlRecord& control, bool onGrid) {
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


namespace {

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
                         span(before + k + 1, before + k + N), n.counted, recordsText(before), linesText(N),
                         recordsText(k));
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

}  // namespace

TailVerdict tailVerdict(int fd, const std::string& path, std::int64_t size, const LineCount& n,
                        const std::string& controlPath, const ControlRecord& control,
                        const std::optional<std::string>& listOption, int controlFd, bool progress) {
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
  ProgressDisplay shown("comparing " + path + " with the window of " + controlPath, progress);
  const Progress advance = [&](std::int64_t done, std::int64_t total) { shown.update(done, total); };
  const TailMatch m = matchWindowTail(fd, path, size, n.countedBytes, w, advance);
  if (m.shape == TailShape::NoLines) {
    TailVerdict v = judgeTail(m, std::nullopt, n, path, controlPath, control,
                              fmt::format("a run of {} appends no lines{}, so they are none of its lines",
                                          controlPath, w.appendsNothing.empty() ? "" : " (" + w.appendsNothing + ")"));
    v.otherGrid = true;
    return v;
  }
  std::optional<TailMatch> rerun;
  if (m.shape == TailShape::NotWindowStart && m.runs.empty())
    rerun = matchCountedRerun(fd, path, size, static_cast<std::int32_t>(n.counted), w, advance);
  shown.erase();
  return judgeTail(m, rerun, n, path, controlPath, control, "");
}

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

CountCheck checkCount(const ReadOnlyFile& file, const ReadOnlyFile& controlFile, const ControlRecord& control,
                      const std::optional<std::string>& listOption, bool showProgress) {
  const std::string& path = file.path;
  const std::string& controlPath = controlFile.path;
  CountCheck c;
  // A run appends to the line file and rewrites the control file while it
  // holds them: whatever is read now may be gone a moment later.
  if (const auto h = runLockHolder(file.fd)) c.held.emplace_back(path, *h);
  if (const auto h = runLockHolder(controlFile.fd)) c.held.emplace_back(controlPath, *h);
  ProgressDisplay progress("checking " + path, showProgress);
  c.n = countLines(file.fd, path, file.size, control.NLINES,
                   [&](std::int64_t done, std::int64_t total) { progress.update(done, total); });
  progress.erase();
  if (!c.held.empty()) {
    c.status = kLinesProvisional;
    return c;
  }
  switch (c.n.verdict) {
    case LineCountVerdict::Equal: c.status = kLinesEqual; break;
    case LineCountVerdict::More:
      c.tail = tailVerdict(file.fd, path, file.size, c.n, controlPath, control, listOption, controlFile.fd, showProgress);
      c.status = c.tail->cut ? kLinesMore : kLinesUncut;
      break;
    case LineCountVerdict::Fewer: c.status = kLinesFewer; break;
    case LineCountVerdict::Damaged: c.status = kLinesProblem; break;
  }
  return c;
}

TrimResult trimPastCount(const std::string& path, const std::string& controlPath, bool dryRun,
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
      return TrimResult{n, true, ""};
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
  if (!dryRun) lines.cutTo(n.countedBytes);
  return TrimResult{n, false, what};
}

}  // namespace varnel::toolkit

