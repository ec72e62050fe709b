/*
 * Maps a failure's number, and where it matters the unit it struck, to the text and the hint that
 * a report shows. Two constant tables hold the wording: one by message number, one by number and
 * unit together. The failure path first takes a row from findMessage, then passes that row and the
 * failing unit to hintFor, which prefers the unit's own hint. Both lookups are plain scans that
 * neither allocate nor lock, and the pointers they return stay valid for the whole process. Checks
 * evaluated while compiling keep the wording and the order of the rows consistent.
 */
#include "runtime/messages.h"

#include <cstddef>
#include <iterator>
#include <string_view>

namespace varnel {
namespace {

// A new row goes at its number's place in the order, or the build stops. Each row is Error or
// Severe, so buildDiagnostic adds a traceback to it. A row that leaves out the last field has no
// hint of its own. In the text, appendDiagnosticLine replaces only "%d" and "%s": with units 11
// and 14, kFileAlreadyConnected reads "file already connected to unit 11, unit 14". The exit
// status keeps only the low eight bits of the number, so 554 ends the run with 42.
constexpr DiagnosticMessage kMessages[] = {
    {kPermissionDenied, Severity::Severe, "permission to access file denied, unit %d, file %s",
     "permission to access file denied"},
    {kRewindError, Severity::Severe, "REWIND error, unit %d, file %s", "REWIND error"},
    {kEndOfFileDuringRead, Severity::Severe, "end-of-file during read, unit %d, file %s",
     "end-of-file during read"},
    {kRecordNumberOutOfRange, Severity::Severe, "record number outside range, unit %d, file %s",
     "record number outside range"},
    {kCloseError, Severity::Severe, "CLOSE error, unit %d, file %s", "CLOSE error"},
    {kFileNotFound, Severity::Severe, "file not found, unit %d, file %s", "file not found"},
    {kOpenFailure, Severity::Severe, "open failure, unit %d, file %s", "open failure"},
    {kNonexistentRecord, Severity::Severe, "attempt to access non-existent record, unit %d, file %s",
     "attempt to access non-existent record"},
    {kInconsistentRecordLength, Severity::Severe, "inconsistent record length, unit %d, file %s",
     "inconsistent record length"},
    {kWriteError, Severity::Severe, "error during write, unit %d, file %s", "error during write"},
    {kReadError, Severity::Severe, "error during read, unit %d, file %s", "error during read"},
    {kInsufficientMemory, Severity::Severe, "insufficient virtual memory", "insufficient virtual memory"},
    {kNoSuchDevice, Severity::Severe, "no such device, unit %d, file %s", "no such device"},
    {kFileNameError, Severity::Severe, "file name specification error, unit %d, file %s", "file name"},
    {kWriteToReadOnlyFile, Severity::Severe, "write to READONLY file, unit %d, file %s",
     "write to READONLY file"},
    {kInconsistentFileOrganization, Severity::Severe, "inconsistent file organization, unit %d, file %s",
     "inconsistent file organization"},
    {kInputRequiresTooMuchData, Severity::Severe,
     "input statement requires too much data, unit %d, file %s", "input statement requires too much data"},
    {kInterrupted, Severity::Error, "process interrupted (SIGINT)", "process interrupted"},
    {kFloatingPointException, Severity::Severe, "floating-point exception (SIGFPE)",
     "floating-point exception"},
    {kAbortTrap, Severity::Error, "Abort trap signal", "Abort trap signal"},
    {kKilled, Severity::Error, "process killed (SIGTERM)", "process killed"},
    {kQuit, Severity::Error, "process quit (SIGQUIT)", "process quit"},
    {kTornLineFile, Severity::Severe, "line file ends in a torn record, unit %d, file %s",
     "line file ends in a torn record",
     "'varnel-tool lines check %1' shows the torn record; 'varnel-tool lines trim %1 --control %2' "
     "cuts it when it is the start of the window's next record"},
    // %1 the value, %2 the control file as named.
    {kBadWindowStart, Severity::Severe, "control record WLBEG is not a positive number, unit %d, file %s",
     "WLBEG is not a positive number",
     "WLBEG, the window's start in nm, is %1 in %2: it must be a positive finite number "
     "('varnel-tool control set %2 WLBEG=500' sets it)"},
    {kBadGridStep, Severity::Severe, "control record RATIOLG is not a positive number, unit %d, file %s",
     "RATIOLG is not a positive number",
     "RATIOLG, the grid step in the natural logarithm of the wavelength, is %1 in %2: it must be a "
     "positive finite number, such as 2e-6 ('varnel-tool control set %2 RATIOLG=2e-6' sets it)"},
    // %1 the quotient, %2 WLBEG, %3 RATIOLG, %4 the control file as named.
    {kGridIndexRange, Severity::Severe,
     "control record puts the grid start beyond the 32-bit index range, unit %d, file %s",
     "puts the grid start beyond the 32-bit index range",
     "ln(WLBEG) / RATIOLG is %1 for WLBEG %2 and RATIOLG %3 in %4: the grid start must lie above "
     "-2147483649 and below 2147483647 (a 32-bit grid index); a larger RATIOLG, or a WLBEG nearer "
     "1 nm, brings it within"},
    // %1 and %2 the two units' names, as the environment gives them.
    {kFileAlreadyConnected, Severity::Severe, "file already connected to unit %d, unit %d, file %s",
     "file already connected",
     "%1 and %2 reach the same file; the run reads or writes each file through one unit (unit 14 "
     "alone may share the file of unit 11, 12 or 93): name another file in one of them"},
    {kBadWindowEnd, Severity::Severe, "control record WLEND is not a number, unit %d, file %s",
     "WLEND is not a number",
     "WLEND, the window's end in nm, is %1 in %2: it must be a number, inf for a window to the end "
     "of the list ('varnel-tool control set %2 WLEND=501' sets it)"},
    {kCannotStatFile, Severity::Severe, "cannot stat file, unit %d, file %s", "cannot stat file"},
    {kNotSeekable, Severity::Severe, "operation requires seek ability, unit %d, file %s",
     "operation requires seek ability"},
    {kIllegalInstruction, Severity::Severe, "Program Exception - illegal instruction",
     "illegal instruction"},
    {kSegmentationFault, Severity::Severe, "SIGSEGV, %s", "SIGSEGV"},
    {kUnformattedOnFormattedUnit, Severity::Severe,
     "unformatted I/O to unit open for formatted transfers, unit %d, file %s",
     "unformatted I/O to unit open for formatted transfers"},
    {kSequentialOnDirectUnit, Severity::Severe,
     "sequential-access I/O to unit open for direct access, unit %d, file %s",
     "sequential-access I/O to unit open for direct access"},
    // %1 the file as named, %2 " (process N)" where the lock names one.
    {kFileLockedByOtherProcess, Severity::Severe,
     "An other process has this file locked for shared/exclusive use, unit %d, file %s",
     "An other process has this file locked for shared/exclusive use",
     "another process holds %1%2: a varnel run on the same file, or a varnel-tool command that "
     "writes it; start the run again once that has ended"},
    {kDirectAccessInconsistent, Severity::Severe, "direct I/O not consistent with OPEN options",
     "direct I/O not consistent with OPEN options"},
};

// A hint for one failure on one unit; both number and unit must match for it to be used.
// kFileNotFound on unit 11 finds its entry here, while on unit 20 it finds none and falls back to
// its row in kMessages, which has no hint.
struct UnitHint {
  Message number;
  int unit;
  const char* hint;
};

// The hints that say which file a unit is. %1 is the file as the user named
// it (FORTn's value, else fort.n); %2 what the file looks like, where the
// failure is about its bytes.
constexpr UnitHint kUnitHints[] = {
    {kEndOfFileDuringRead, 93,
     "%1 holds no control record: %2; a control file is one record, 2848 body bytes between two "
     "length words, which 'varnel-tool control set %1 WLBEG=500 WLEND=501 RATIOLG=2e-6 IFVAC=0' "
     "writes into an empty or missing file"},
    {kFileNotFound, 11,
     "unit 11 is the source line list, named by FORT11, else fort.11 in the working directory; "
     "'varnel-tool source generate %1' writes a synthetic list of the full size"},
    {kFileNotFound, 12,
     "unit 12 is the line file the window is appended to, named by FORT12, else fort.12 in the "
     "working directory; it must exist: ': > %1' makes an empty one"},
    {kFileNotFound, 14,
     "unit 14 is a spare file, never written, named by FORT14, else fort.14 in the working "
     "directory; it must exist: ': > %1' makes one (or FORT14 may name another unit's file)"},
    {kFileNotFound, 93,
     "unit 93 is the control file, named by FORT93, else fort.93 in the working directory; "
     "'varnel-tool control set %1 WLBEG=500 WLEND=501 RATIOLG=2e-6 IFVAC=0' writes one (the "
     "window 500 to 501 nm, air wavelengths)"},
    {kNonexistentRecord, 11,
     "%1 ends before record 65,912,356, the last of a source line list (527,298,848 bytes): %2; "
     "'varnel-tool source generate FILE' writes a synthetic list of the full size"},
    {kInputRequiresTooMuchData, 93,
     "%1 holds a record too short for a control record: %2, not a control file (one record of "
     "2848 body bytes between two length words); FORT93, else fort.93, names the control file"},
};

// A subject that is not part of its text would name another failure than
// the one a run reports.
constexpr bool subjectsAreInTheirTexts() {
  // The subject has to appear in the raw template letter for letter, case included. For
  // kFileNameError the short "file name" passes because its text begins with "file name
  // specification error"; rewording a text therefore means checking its subject too.
  for (const DiagnosticMessage& m : kMessages)
    if (std::string_view(m.text).find(m.subject) == std::string_view::npos) return false;
  return true;
}
// Evaluated by the compiler, so a row that breaks the rule stops the build and the check costs the
// run nothing.
static_assert(subjectsAreInTheirTexts());

// Ascending, so that no number has two entries.
constexpr bool numbersAscend() {
  // Comparing neighbours is enough to prove the whole order. The loop starts at 1 so that i - 1 is
  // a valid row, and >= rejects equal numbers as well as falling ones: a second row for 29 would
  // fail at 29 >= 29.
  for (std::size_t i = 1; i < std::size(kMessages); ++i)
    if (kMessages[i - 1].number >= kMessages[i].number) return false;
  return true;
}
static_assert(numbersAscend());

// One line each: a hint goes out as the last line of the report.
constexpr bool hintsAreOneLine() {
  // Rows without a hint are passed over first, because a string_view cannot be built from nullptr.
  // The line's only newline is the one buildHint appends after the text.
  for (const DiagnosticMessage& m : kMessages)
    if (m.hint != nullptr && std::string_view(m.hint).find('\n') != std::string_view::npos) return false;
  // No null test here: an entry of this table exists only for its hint, so each must carry a text.
  for (const UnitHint& h : kUnitHints)
    if (std::string_view(h.hint).find('\n') != std::string_view::npos) return false;
  return true;
}
static_assert(hintsAreOneLine());

}  // namespace

// Takes a plain int, so a number outside the enumeration can be asked for too. On nullptr,
// writeReport falls back to its "unknown failure" wording and shows the number it was given. The
// row belongs to the table; a caller that wants to change a field works on a copy, as writeReport
// does.
const DiagnosticMessage* findMessage(int number) {
  // The scan does not rely on the ascending order, which serves only to rule out duplicates.
  for (const DiagnosticMessage& m : kMessages)
    if (m.number == number) return &m;
  return nullptr;
}

// Matches on message.number alone, so a copy of a row works as well as the row itself. What comes
// back is still a template: the caller fills "%1" and the rest, and buildHint leaves out a name it
// was not given. kNonexistentRecord on unit 11 gives the hint about the source line list; on unit
// 12 it gives nullptr.
const char* hintFor(const DiagnosticMessage& message, int unit) {
  // The first match wins, so a second entry for the same number and unit would never be shown.
  for (const UnitHint& h : kUnitHints)
    if (h.number == message.number && h.unit == unit) return h.hint;
  // Reached for kFileLockedByOtherProcess on whatever unit, since its one hint fits them all and
  // stands in its own row.
  return message.hint;
}

// Goes through the same hintFor as the report, so the answer agrees with what writeReport will
// show. That holds only if unit is the failing one, which writeReport takes as the last of its
// units: for kFileAlreadyConnected with units 11 and 14, ask about 14.
bool hasHint(Message number, int unit) {
  const DiagnosticMessage* message = findMessage(number);
  // The null test comes first because hintFor needs a real row; a number without one has no hint.
  return message != nullptr && hintFor(*message, unit) != nullptr;
}

}  // namespace varnel
