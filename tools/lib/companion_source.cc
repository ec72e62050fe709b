#include "lib/companion_source.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/line_conversion_math.h"
#include "app/start_record_search.h"
#include "app/window.h"
#include "formats/source_line.h"
#include "runtime/messages.h"
#include "lib/companion_errors.h"
#include "lib/companion_file.h"
#include "lib/companion_kind.h"
#include "lib/run_arithmetic.h"
#include "tables/airshift.h"

namespace varnel::toolkit {
namespace {

constexpr auto kRecordBytes = static_cast<std::int64_t>(kSourceRecordBytes);

// Below this table index the air table holds no shift (entries 1..1999 are
// 0), so the table form jumps down by the 200 nm shift here: the one place
// where the air wavelength of the conversion falls as KWL rises.
constexpr double kFirstShiftedIndex = 2000.0;

struct ListReader {
  const ReadOnlyFile& file;

  bool kwlReadable(std::int64_t r) const { return (r - 1) * kRecordBytes + 4 <= file.size; }
  bool wholeRecord(std::int64_t r) const { return r * kRecordBytes <= file.size; }
  std::int32_t kwl(std::int64_t r) const {
    unsigned char b[4];
    if (file.readAt((r - 1) * kRecordBytes, b, 4) != 4)
      throw DataError(file.path, (r - 1) * kRecordBytes, "record " + std::to_string(r) + " is not in the file");
    return decodeSourceRecordKwl(b);
  }
};

// The smallest k in [lo, hi] with above(k), given above(hi) and a monotone
// predicate on the interval.
template <typename Predicate>
std::int64_t firstTrue(std::int64_t lo, std::int64_t hi, Predicate above) {
  if (above(lo)) return lo;
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    (above(mid) ? hi : lo) = mid;
  }
  return hi;
}

std::optional<int> refusal(const WindowRequest& w) {
  // Without a step only WLBEG and WLEND can be judged; a step of 1 refuses
  // nothing else.
  if (int number = windowRefusal(w.WLBEG, w.WLEND, w.RATIOLG ? *w.RATIOLG : 1.0)) return number;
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
  const RunArithmetic mode;
  WindowPrediction p;
  p.air = request.IFVAC != 1;
  p.WLMIN = request.WLBEG - 1.0;
  p.WLMAX = request.WLEND + 1.0;
  if (const std::optional<int> status = refusal(request)) {
    p.outcome = WindowOutcome::Refused;
    p.refusalStatus = *status;
    return p;
  }
  auto fails = [&](std::int64_t record) {
    p.outcome = WindowOutcome::RunFails;
    p.failureStatus = kNonexistentRecord;  // a record beyond the end of the list, or torn
    p.failureRecord = record;
    return p;
  };

  // The run's search itself, reading the file instead of unit 11 and
  // showing nothing; a record that is not in the file stops it.
  struct Missing {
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

  // The conversion stops at the first record whose wavelength, in the form
  // the conversion uses, lies above WLMAX. That wavelength grows with KWL
  // except for the drop where the air table's shift begins, so the set of
  // stopping KWL is at most [a1, kb) and [a2, max): each bound is found by
  // bisection on KWL, then the first record reaching it by bisection on
  // record numbers.
  const auto lineWl = [&](std::int64_t k) {
    return lineWavelengths(static_cast<std::int32_t>(k), request.IFVAC).wl;
  };
  const auto stops = [&](std::int64_t k) { return lineWl(k) > p.WLMAX; };
  constexpr std::int64_t kMinKwl = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMaxKwl = std::numeric_limits<std::int32_t>::max();
  std::int64_t kb = kMinKwl;  // first KWL of the shifted part
  if (p.air)
    kb = firstTrue(kMinKwl, kMaxKwl, [](std::int64_t k) {
      return 10.0 * sourceWavelength(static_cast<std::int32_t>(k)) + 0.5 >= kFirstShiftedIndex;
    });
  const std::int64_t lastKwl = list.kwl(NRECSRC);
  const auto firstRecordAtOrAbove = [&](std::int64_t k) -> std::int64_t {
    if (lastKwl < k) return 0;
    return firstTrue(p.ISTART, NRECSRC, [&](std::int64_t r) { return list.kwl(r) >= k; });
  };
  std::int64_t stop = 0;
  if (kb > kMinKwl && stops(kb - 1)) {
    const std::int64_t a1 = firstTrue(kMinKwl, kb - 1, stops);
    const std::int64_t r = firstRecordAtOrAbove(a1);
    if (r != 0 && list.kwl(r) < kb) stop = r;
  }
  if (stop == 0 && stops(kMaxKwl)) stop = firstRecordAtOrAbove(firstTrue(kb, kMaxKwl, stops));

  const std::int64_t end = stop != 0 ? stop : std::int64_t{NRECSRC};
  // A record just below the end that would already stop the run means the
  // list does not ascend there, and the bisections' count is void.
  if (stop > p.ISTART && stops(list.kwl(stop - 1)))
    throw DataError(path, (stop - 2) * 8,
                    "record " + std::to_string(stop - 1) + " lies above the window but record " +
                        std::to_string(stop) + " was found as its end: the list does not ascend here");

  p.stopRecord = stop;
  p.appended = stop != 0 ? stop - p.ISTART : NRECSRC - p.ISTART + 1;
  if (p.appended > 0) {
    p.firstLineWavelength = lineWl(list.kwl(p.ISTART));
    p.lastLineWavelength = lineWl(list.kwl(p.ISTART + p.appended - 1));
  }
  p.WLLAST = lineWl(list.kwl(end));
  // The conversion reads each record whole, up to the one that stops it.
  if (!list.wholeRecord(end)) {
    fails(end);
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
  std::int32_t previous = std::numeric_limits<std::int32_t>::min();
  for (std::int64_t first = 1; first <= report.records; first += kBlockRecords) {
    const std::int64_t n = std::min(kBlockRecords, report.records - first + 1);
    const auto want = static_cast<std::size_t>(n * kRecordBytes);
    if (file.readAt((first - 1) * kRecordBytes, block.data(), want) != want)
      throw DataError(path, (first - 1) * kRecordBytes, "the file ended while it was read");
    const auto* p = reinterpret_cast<const unsigned char*>(block.data());
    for (std::int64_t i = 0; i < n; ++i, p += kRecordBytes) {
      const SourceLineRecord r = decodeSourceRecord(p);
      if (r.KWL < previous) {
        ++report.descents;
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
