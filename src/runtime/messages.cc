#include "runtime/messages.h"

namespace varnel {
namespace {

constexpr DiagnosticMessage kMessages[] = {
    {9, Severity::Severe, "permission to access file denied, unit %d, file %s"},
    {20, Severity::Severe, "REWIND error, unit %d, file %s"},
    {24, Severity::Severe, "end-of-file during read, unit %d, file %s"},
    {25, Severity::Severe, "record number outside range, unit %d, file %s"},
    {28, Severity::Severe, "CLOSE error, unit %d, file %s"},
    {29, Severity::Severe, "file not found, unit %d, file %s"},
    {30, Severity::Severe, "open failure, unit %d, file %s"},
    {36, Severity::Severe, "attempt to access non-existent record, unit %d, file %s"},
    {37, Severity::Severe, "inconsistent record length, unit %d, file %s"},
    {38, Severity::Severe, "error during write, unit %d, file %s"},
    {39, Severity::Severe, "error during read, unit %d, file %s"},
    {41, Severity::Severe, "insufficient virtual memory"},
    {42, Severity::Severe, "no such device, unit %d, file %s"},
    {43, Severity::Severe, "file name specification error, unit %d, file %s"},
    {47, Severity::Severe, "write to READONLY file, unit %d, file %s"},
    {51, Severity::Severe, "inconsistent file organization, unit %d, file %s"},
    {67, Severity::Severe, "input statement requires too much data, unit %d, file %s"},
    {69, Severity::Error, "process interrupted (SIGINT)"},
    {75, Severity::Severe, "floating-point exception (SIGFPE)"},
    {76, Severity::Error, "Abort trap signal"},
    {78, Severity::Error, "process killed (SIGTERM)"},
    {79, Severity::Error, "process quit (SIGQUIT)"},
    {kTornLineFile, Severity::Severe, "line file ends in a torn record, unit %d, file %s",
     "'varnel-tool lines check %1' shows the torn record; 'varnel-tool lines trim %1 --control %2' "
     "cuts it when it is the start of the window's next record"},
    {kBadWindowStart, Severity::Severe,
     "control record WLBEG is not a positive number, unit %d, file %s"},
    {kBadGridStep, Severity::Severe,
     "control record RATIOLG is not a positive number, unit %d, file %s"},
    {kGridIndexRange, Severity::Severe,
     "control record puts the grid start beyond the 32-bit index range, unit %d, file %s"},
    {kFileAlreadyConnected, Severity::Severe, "file already connected to unit %d, unit %d, file %s"},
    {kBadWindowEnd, Severity::Severe, "control record WLEND is not a number, unit %d, file %s"},
    {108, Severity::Severe, "cannot stat file, unit %d, file %s"},
    {120, Severity::Severe, "operation requires seek ability, unit %d, file %s"},
    {168, Severity::Severe, "Program Exception - illegal instruction"},
    {174, Severity::Severe, "SIGSEGV, %s"},
    {256, Severity::Severe, "unformatted I/O to unit open for formatted transfers, unit %d, file %s"},
    {259, Severity::Severe, "sequential-access I/O to unit open for direct access, unit %d, file %s"},
    {269, Severity::Severe,
     "An other process has this file locked for shared/exclusive use, unit %d, file %s"},
    {554, Severity::Severe, "direct I/O not consistent with OPEN options"},
};

}  // namespace

const DiagnosticMessage* findMessage(int number) {
  for (const DiagnosticMessage& m : kMessages)
    if (m.number == number) return &m;
  return nullptr;
}

}  // namespace varnel
