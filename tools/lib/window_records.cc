#include "lib/window_records.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "app/window.h"
#include "formats/source_line.h"
#include "io/units.h"
#include "lib/command_errors.h"
#include "lib/file_kind.h"
#include "runtime/file_names.h"

namespace varnel::toolkit {
namespace {

constexpr int kSourceUnit = 11;
constexpr auto kSourceBytes = static_cast<std::int64_t>(kSourceRecordBytes);

std::string nothingText(const WindowPrediction& p) {
  switch (p.outcome) {
    case WindowOutcome::Refused:
      return "a run refuses the control record (status " + std::to_string(p.refusalStatus) + ")";
    // Record 1 lies above WLMAX, or the last record below WLMIN.
    case WindowOutcome::AboveList: return "the whole list lies above the window";
    case WindowOutcome::BelowList: return "the whole list lies below the window";
    case WindowOutcome::RunFails:
      if (p.ISTART == 0)
        return "a run stops with status " + std::to_string(p.failureStatus) + " before its first line: record " +
               std::to_string(p.failureRecord) + " is not in the list";
      break;
    case WindowOutcome::Lines: break;
  }
  if (p.appended == 0) return "the window holds no line of the list";
  return {};
}

WindowPrediction predictionOf(const std::string& listPath, const ControlRecord& c) {
  return predictWindow(listPath, WindowRequest{c.WLBEG, c.WLEND, c.IFVAC, c.RATIOLG});
}

}  // namespace

std::string runListPath(const std::optional<std::string>& given) {
  if (given) return *given;
  // The run's own rule would end the process on a name too long for it; the
  // tool says so instead. The longest name the rule can make from these.
  const char* value = std::getenv("FORT11");
  const char* home = std::getenv("HOME");
  char cwd[kMaxFileName + 2];
  const std::size_t cwdLength = ::getcwd(cwd, sizeof cwd) != nullptr ? std::strlen(cwd) : kMaxFileName;
  const std::size_t longest = (value ? trimBlanks(value).size() : 7) + (home ? std::strlen(home) : 0) + cwdLength + 1;
  if (longest > kMaxFileName)
    throw DataError(value ? std::string(trimBlanks(value)) : "fort.11", -1,
                    "the name of the list (unit 11) may be too long for a run; give the list with --list");
  return unitFileName(kSourceUnit);
}

WindowRecords::WindowRecords(const std::string& listPath, const ControlRecord& c)
    : list(listPath), control(c), reader(list, std::size_t{1} << 20) {
  requireKind(list.fd, list.path, list.size, FileKind::Source);
  prediction = predictionOf(listPath, c);
  appendsNothing = nothingText(prediction);
  if (appendsNothing.empty()) {
    const RunWindow w = deriveWindow(c.WLBEG, c.WLEND, c.RATIOLG);
    WLMAX = w.WLMAX;
    IGRIDBEG = w.IGRIDBEG;
  }
  restart();
}

void WindowRecords::restart() {
  sourceRecord = prediction.ISTART;
  ended = !appendsNothing.empty();
}

bool WindowRecords::next(unsigned char (&out)[kPackedRecordBytes]) {
  if (ended) return false;
  // The run converts up to the last record of the list, or to the one that
  // it cannot read whole (its failure).
  if (sourceRecord > NRECSRC || sourceRecord * kSourceBytes > list.size) {
    ended = true;
    return false;
  }
  const std::string_view bytes = reader.at((sourceRecord - 1) * kSourceBytes, kSourceRecordBytes);
  const SourceLineRecord src = decodeSourceRecord(reinterpret_cast<const unsigned char*>(bytes.data()));
  // The conversion loop's own reuse of the first half over equal KWL.
  if (!haveKwl || src.KWL != KWL) {
    haveKwl = true;
    KWL = src.KWL;
    const LineWavelengths w = lineWavelengths(src.KWL, control.IFVAC);
    beyond = w.wl > WLMAX;
    if (!beyond) items = wavelengthItems(w, ConversionValues{control.RATIOLG, IGRIDBEG});
  }
  if (beyond) {
    ended = true;
    return false;
  }
  std::uint64_t words[kPackedRecordWords];
  framedPackedWords(completeLine(items, src), words);
  std::memcpy(out, words, sizeof out);
  ++sourceRecord;
  return true;
}

}  // namespace varnel::toolkit
