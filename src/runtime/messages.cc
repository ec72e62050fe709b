#include "runtime/messages.h"

#include <cstddef>
#include <iterator>
#include <string_view>

namespace varnel {
namespace {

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
    {kFileNameError, Severity::Severe, "file name specification error, unit %d, file %s",
     "file name specification error"},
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
    {kBadWindowStart, Severity::Severe, "control record WLBEG is not a positive number, unit %d, file %s",
     "WLBEG is not a positive number"},
    {kBadGridStep, Severity::Severe, "control record RATIOLG is not a positive number, unit %d, file %s",
     "RATIOLG is not a positive number"},
    {kGridIndexRange, Severity::Severe,
     "control record puts the grid start beyond the 32-bit index range, unit %d, file %s",
     "puts the grid start beyond the 32-bit index range"},
    {kFileAlreadyConnected, Severity::Severe, "file already connected to unit %d, unit %d, file %s",
     "file already connected"},
    {kBadWindowEnd, Severity::Severe, "control record WLEND is not a number, unit %d, file %s",
     "WLEND is not a number"},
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
    {kFileLockedByOtherProcess, Severity::Severe,
     "An other process has this file locked for shared/exclusive use, unit %d, file %s",
     "An other process has this file locked for shared/exclusive use"},
    {kDirectAccessInconsistent, Severity::Severe, "direct I/O not consistent with OPEN options",
     "direct I/O not consistent with OPEN options"},
};

// A subject that is not part of its text would name another failure than
// the one a run reports.
constexpr bool subjectsAreInTheirTexts() {
  for (const DiagnosticMessage& m : kMessages)
    if (std::string_view(m.text).find(m.subject) == std::string_view::npos) return false;
  return true;
}
static_assert(subjectsAreInTheirTexts());

// Ascending, so that no number has two entries.
constexpr bool numbersAscend() {
  for (std::size_t i = 1; i < std::size(kMessages); ++i)
    if (kMessages[i - 1].number >= kMessages[i].number) return false;
  return true;
}
static_assert(numbersAscend());

}  // namespace

const DiagnosticMessage* findMessage(int number) {
  for (const DiagnosticMessage& m : kMessages)
    if (m.number == number) return &m;
  return nullptr;
}

}  // namespace varnel
