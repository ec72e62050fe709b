/*
 * Describes a source list by its size and end records, predicts what a run over a window would
 * append from it, and scans its KWL order. The prediction passes the run's own search functions a
 * reader on the file and works in the run's arithmetic mode; it goes from the refusal checks to
 * the start record, then to the record that stops the conversion. It relies on an ascending list
 * but tests that only next to the end it found, while checkSourceOrder reads every whole record.
 */
#include "lib/source_list.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/line_conversion_math.h"
#include "app/start_record_search.h"
#include "app/window.h"
#include "app/window_end.h"
#include "formats/source_line.h"
#include "runtime/messages.h"
#include "lib/command_errors.h"
#include "lib/file_access.h"
#include "lib/file_kind.h"
#include "lib/run_arithmetic.h"
#include "tables/airshift.h"

namespace varnel::toolkit {
namespace {

constexpr auto kRecordBytes = static_cast<std::int64_t>(kSourceRecordBytes);

// Holds a reference, so the file must outlive it. Record numbers count from 1.
struct ListReader {
  const ReadOnlyFile& file;

  // KWL is the first 4 bytes of a record, so a torn record may still give it: in a file of 20
  // bytes record 3 has a readable KWL (16 + 4 <= 20) but is not whole (24 > 20).
  bool kwlReadable(std::int64_t r) const { return (r - 1) * kRecordBytes + 4 <= file.size; }
  bool wholeRecord(std::int64_t r) const { return r * kRecordBytes <= file.size; }
  std::int32_t kwl(std::int64_t r) const {
    unsigned char b[4];
    if (file.readAt((r - 1) * kRecordBytes, b, 4) != 4)
      throw DataError(file.path, (r - 1) * kRecordBytes, "record " + std::to_string(r) + " is not in the file");
    return decodeSourceRecordKwl(b);
  }
};

// The start or grid is judged before WLEND, so when both are bad the status returned is that of
// the former.
std::optional<int> refusal(const WindowRequest& w) {
  // Without a step only WLBEG and WLEND can be judged.
  int number = w.RATIOLG ? gridRefusal(w.WLBEG, *w.RATIOLG) : windowStartRefusal(w.WLBEG);
  if (number == 0) number = windowEndRefusal(w.WLEND);
  if (number != 0) return number;
  return std::nullopt;
}

}  // namespace

SourceListInfo describeSourceList(const std::string& path) {
  const ReadOnlyFile file(path);
  requireKind(file.fd, path, file.size, FileKind::Source);
  SourceListInfo info;
  info.bytes = file.size;
  info.records = file.size / kRecordBytes;
  info.tornBytes = file.size % kRecordBytes;
  unsigned char b[kSourceRecordBytes];
  if (info.records >= 1 && file.readAt(0, b, sizeof b) == sizeof b) info.first = decodeSourceRecord(b);
  if (info.records >= 1 && file.readAt((info.records - 1) * kRecordBytes, b, sizeof b) == sizeof b)
    info.last = decodeSourceRecord(b);
  return info;
}

WindowPrediction predictWindow(const std::string& path, const WindowRequest& request) {
  const ReadOnlyFile file(path);
  const ListReader list{file};
  // Must precede windowBounds, so that the bounds too are computed in the run's mode.
  const RunArithmetic mode;
  WindowPrediction p;
  p.air = request.IFVAC != 1;
  const WindowBounds bounds = windowBounds(request.WLBEG, request.WLEND);
  p.WLMIN = bounds.WLMIN;
  p.WLMAX = bounds.WLMAX;
  if (const std::optional<int> status = refusal(request)) {
    p.outcome = WindowOutcome::Refused;
    p.refusalStatus = *status;
    return p;
  }
  // Changes p itself besides returning a copy, so a caller may also drop the copy and go on
  // filling p.
  auto fails = [&](std::int64_t record) {
    p.outcome = WindowOutcome::RunFails;
    p.failureStatus = 36;  // a record beyond the end of the list, or torn
    p.failureRecord = record;
    return p;
  };

  // The run's search itself, reading the file instead of unit 11 and
  // showing nothing; a record that is not in the file stops it.
  struct Missing {
    // Thrown through searchStartRecord to leave it at once, carrying the record number to fails().
    std::int64_t record;
  };
  const auto readKwl = [&](std::int32_t record) {
    if (!list.kwlReadable(record)) throw Missing{record};
    return list.kwl(record);
  };
  // WLLAST as the run would print it, also when the last record is missing.
  const auto note = [&](const SearchStep& step) {
    if (step.kind == SearchStep::Kind::FirstRecord) p.firstRecordWavelength = p.WLLAST = step.wl;
    if (step.kind == SearchStep::Kind::LastRecord) p.lastRecordWavelength = p.WLLAST = step.wl;
    if (step.kind == SearchStep::Kind::Probe) ++p.probes;
  };
  SearchResult search;
  try {
    search = searchStartRecord(readKwl, note, p.WLMIN, p.WLMAX, request.IFVAC);
  } catch (const Missing& missing) {
    return fails(missing.record);
  }
  if (search.outcome == SearchOutcome::WindowAboveList) {
    p.outcome = WindowOutcome::AboveList;
    return p;
  }
  if (search.outcome == SearchOutcome::WindowBelowList) {
    p.outcome = WindowOutcome::BelowList;
    return p;
  }
  p.ISTART = search.ISTART;
  p.startBelowFloor = search.startBelowFloor;

  const auto lineWl = [&](std::int64_t k) {
    return lineWavelengths(static_cast<std::int32_t>(k), request.IFVAC).wl;
  };
  // Strictly above: a line exactly at WLMAX does not stop the conversion.
  const auto stops = [&](std::int64_t k) { return lineWl(k) > p.WLMAX; };
  // The run's own search for where its conversion stops.
  const std::int64_t stop =
      findWindowEnd([&](std::int32_t record) { return std::optional<std::int32_t>(list.kwl(record)); }, p.ISTART,
                    p.WLMAX, request.IFVAC)
          .stop;
  // A stop of 0 means that no record ends the window, and the conversion goes on to record
  // NRECSRC.
  const std::int64_t end = stop != 0 ? stop : std::int64_t{NRECSRC};
  // A record just below the end that would already stop the run means the
  // list does not ascend there, and the bisections' count is void.
  if (stop > p.ISTART && stops(list.kwl(stop - 1)))
    throw DataError(path, (stop - 2) * 8,
                    "record " + std::to_string(stop - 1) + " lies above the window but record " +
                        std::to_string(stop) + " was found as its end: the list does not ascend here");

  p.stopRecord = stop;
  // The stop record is not appended itself: ISTART 100 and stop 104 give 4 lines, 100 to 103.
  // Without one, record NRECSRC is included, hence the + 1.
  p.appended = stop != 0 ? stop - p.ISTART : NRECSRC - p.ISTART + 1;
  if (p.appended > 0) {
    p.firstLineWavelength = lineWl(list.kwl(p.ISTART));
    p.lastLineWavelength = lineWl(list.kwl(p.ISTART + p.appended - 1));
  }
  // Taken from the record that ended the conversion, so with a stop record it lies above WLMAX.
  p.WLLAST = lineWl(list.kwl(end));
  // The conversion reads each record whole, up to the one that stops it.
  if (!list.wholeRecord(end)) {
    fails(end);
    // The records before the torn one are still appended, and no record counts as the stop.
    p.appended = end - p.ISTART;
    p.stopRecord = 0;
    return p;
  }
  p.outcome = WindowOutcome::Lines;
  return p;
}

SourceOrderReport checkSourceOrder(const std::string& path,
                                   const std::function<void(std::int64_t, std::int64_t)>& progress) {
  const ReadOnlyFile file(path);
  requireKind(file.fd, path, file.size, FileKind::Source);
  SourceOrderReport report;
  report.bytes = file.size;
  report.records = file.size / kRecordBytes;
  report.tornBytes = file.size % kRecordBytes;
  constexpr std::int64_t kBlockRecords = std::int64_t{1} << 20;
  std::string block(static_cast<std::size_t>(kBlockRecords * kRecordBytes), '\0');
  // The lowest possible value, so that record 1 cannot count as a descent.
  std::int32_t previous = std::numeric_limits<std::int32_t>::min();
  for (std::int64_t first = 1; first <= report.records; first += kBlockRecords) {
    const std::int64_t n = std::min(kBlockRecords, report.records - first + 1);
    const auto want = static_cast<std::size_t>(n * kRecordBytes);
    if (file.readAt((first - 1) * kRecordBytes, block.data(), want) != want)
      throw DataError(path, (first - 1) * kRecordBytes, "the file ended while it was read");
    const auto* p = reinterpret_cast<const unsigned char*>(block.data());
    for (std::int64_t i = 0; i < n; ++i, p += kRecordBytes) {
      const SourceLineRecord r = decodeSourceRecord(p);
      // Each record is compared with the one just before it, not with the highest so far: KWL 5,
      // 9, 3, 4 is one descent. Equal values are in order.
      if (r.KWL < previous) {
        ++report.descents;
        // Only the list of descents is limited; the count above goes on.
        if (report.firstDescents.size() < SourceOrderReport::kListed)
          report.firstDescents.push_back({first + i, previous, r.KWL});
      }
      if (r.KLOGF == 0) ++report.zeroKlogf;
      previous = r.KWL;
    }
    if (progress) progress(first + n - 1, report.records);
  }
  return report;
}

}  // namespace varnel::toolkit
