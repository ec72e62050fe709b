#include "app/run.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/console_messages.h"
#include "app/control_unit.h"
#include "app/int32_arithmetic.h"
#include "app/line_conversion.h"
#include "app/start_record_search.h"
#include "app/window.h"
#include "formats/control_record.h"
#include "io/held_output.h"
#include "io/record_file_end.h"
#include "io/sequential_file.h"
#include "io/unit_hint_names.h"
#include "io/unit_sync.h"
#include "io/units.h"
#include "runtime/allocation_failure.h"
#include "runtime/arithmetic_mode.h"
#include "runtime/failure.h"
#include "runtime/open_units.h"
#include "runtime/shown_value.h"
#include "runtime/signal_deferral.h"
#include "runtime/signal_handlers.h"
#include "runtime/standard_streams.h"
#include "runtime/traceback.h"

namespace varnel {
namespace {

constexpr int kSourceUnit = 11;
constexpr int kLineUnit = 12;
constexpr int kSpareUnit = 14;
constexpr int kControlUnit = 93;

// The run state: one owner, alive from entry to exit.
ControlRecord gControl;

void prepareFailurePath() {
  // Every failure and every caught signal from here on closes the units.
  registerOpenUnits({closeAllUnits, isRecordUnitFile});
  installAllocationFailureHandlers();
  // No diagnostic may reach any of the four files, through FORT0 or a
  // standard error opened on one, not even when a failure comes before the
  // file's unit is connected.
  noteRecordUnitFiles({kSourceUnit, kLineUnit, kSpareUnit, kControlUnit});
}

// VARNEL_BUFFER's size, or the run refused before any unit is connected: a
// value it cannot read must not quietly become the unbuffered default.
std::size_t heldSizeOrRefuse() {
  const char* value = std::getenv("VARNEL_BUFFER");
  const HeldSize size = parseHeldSize(value);
  if (size.valid) return size.bytes;
  reportUsageError("VARNEL_BUFFER=\"" + shownOnOneLine(value) +
                   "\" is not a buffer size: give bytes, or a number with K, M or G "
                   "(binary multiples, an optional B or iB), up to 1024G; 0 for none");
}

// A line file that ends in part of a record: records appended after it
// would never be read back in step. The hint names the tool's way out.
void refuseTornLineFile(const UnitConnection& lines) {
  if (endsOnWholeRecord(lines)) return;
  const std::string control = unitFileName(kControlUnit);
  const std::string_view hintNames[] = {lines.fileName(), control};
  reportFailure(kTornLineFile, lines.unit, lines.fileName(), 0, hintNames);
}

// The shortest decimal that reads back as the stored value.
void addValue(HintNames& names, double value) {
  char text[64];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
  names.add(std::string_view(text, static_cast<std::size_t>(r.ptr - text)));
}

// A control value the run cannot start with: the hint gives the value and
// what it may be.
[[noreturn]] void refuseControlValue(Message number, const ControlRecord& c) {
  HintNames names;
  switch (number) {
    case kBadWindowStart: addValue(names, c.WLBEG); break;
    case kBadGridStep: addValue(names, c.RATIOLG); break;
    case kGridIndexRange:
      addValue(names, gridQuotient(c.WLBEG, c.RATIOLG));
      addValue(names, c.WLBEG);
      addValue(names, c.RATIOLG);
      break;
    default: addValue(names, c.WLEND); break;
  }
  addGivenName(names, kControlUnit);
  reportFailure(number, kControlUnit, unitForRecordIO(kControlUnit).fileName(), 0, names.view());
}

}  // namespace

void refuseArgument(std::string_view argument) {
  // Standard error may be a unit's file (2>>fort.12) even here.
  prepareFailurePath();
  reportArgumentError("unknown argument '" + shownOnOneLine(argument) +
                      "' (a run takes none); see 'varnel --help'");
}

void run() {
  prepareFailurePath();
  openClosedStandardStreams();
  const std::size_t heldSize = heldSizeOrRefuse();
  prepareTraceback();
  installSignalHandlers();
  setArithmeticMode();
  // TABLOG is built into the program; AIRSHIFT is made entry by entry on
  // first use (vacairtab): a narrow window reaches a few of its entries, a
  // vacuum run none.

  OpenAttributes sourceAttributes;
  sourceAttributes.access = Access::Direct;
  sourceAttributes.recordLengthSetting = 2;
  sourceAttributes.readOnly = true;
  sourceAttributes.lock = LockKind::Shared;
  UnitConnection& source = openUnit(kSourceUnit, sourceAttributes);

  OpenAttributes appendAttributes;
  appendAttributes.access = Access::Append;
  // Two runs appending to one line file would overwrite each other's records.
  appendAttributes.lock = LockKind::Exclusive;
  UnitConnection& lines = openUnit(kLineUnit, appendAttributes);
  refuseTornLineFile(lines);
  // Opt-in: lines held in memory and written out together. Every exit,
  // failure or caught signal still writes out what is held; only an
  // uncatchable kill can lose it.
  holdOutput(lines, heldSize);
  appendAttributes.lock = LockKind::None;
  // Never written: it may be the file of any other unit, the line file too.
  appendAttributes.unused = true;
  openUnit(kSpareUnit, appendAttributes);

  readControlRecord(kControlUnit, gControl);
  if (Message number = windowRefusal(gControl.WLBEG, gControl.WLEND, gControl.RATIOLG))
    refuseControlValue(number, gControl);
  const RunWindow window = deriveWindow(gControl.WLBEG, gControl.WLEND, gControl.RATIOLG);

  const SearchResult search = findStartRecord(source, window.WLMIN, window.WLMAX, gControl.IFVAC);
  std::int32_t NNEW = 0;
  double WLLAST = search.WLLAST;
  if (search.outcome == SearchOutcome::StartRecord) {
    const ConversionResult converted = convertLines(source, lines, search.ISTART, window, gControl);
    NNEW = converted.NNEW;
    WLLAST = converted.WLLAST;
  }

  gControl.LINOUT = wrapNegateAbs(gControl.LINOUT);
  printCountLine(NNEW);
  printLastWavelengthLine(WLLAST);
  printTotalLine(gControl.NLINES);

  // The count is rewritten only once the lines it counts are stored: in the
  // file is not enough, since after a power loss the file system may keep
  // the new count and lose the lines.
  if (int err = lines.held != nullptr ? writeHeldOutput(*lines.held) : 0) reportFailure(kWriteError, lines.unit, lines.fileName(), err);
  if (NNEW > 0) syncUnit(lines);
  // From here on the run is committed: a signal would leave a temporary
  // file behind, or come between a rewrite in place and the restore of a
  // rewrite cut short (a new NLINES with an old LINOUT). Not before the sync
  // above, which may take long: a run interrupted there ends at once, its
  // control file untouched as after any failure.
  deferSignalsToExit();
  // NLINES and LINOUT lie in different sectors, which a power loss during
  // a write in place may leave one new and one old; a new file renamed over
  // the old one leaves the old record or the new one. In place only where a
  // new file would not do (other links, a directory that will not take it).
  if (!replaceControlFile(kControlUnit, gControl)) {
    rewind(kControlUnit);
    writeControlRecord(kControlUnit, gControl);
    syncUnit(unitForRecordIO(kControlUnit));
  }
  // Exit status 0 says the new count is stored too.
  endRun(0);
}

}  // namespace varnel
