// The built-in diagnostic table: every numbered failure the run can report.
#pragma once

namespace varnel {

enum class Severity { None = 0, Info = 1, Warning = 2, Error = 3, Severe = 4 };

// Every diagnostic is raised by its name; the value is the number the user
// sees and, but for multiples of 256, the exit status. Unscoped so that a
// name reads as a number where one is printed or compared, while a bare
// number cannot be passed where a message is asked for.
enum Message : int {
  kPermissionDenied = 9,
  kRewindError = 20,
  kEndOfFileDuringRead = 24,
  kRecordNumberOutOfRange = 25,
  kCloseError = 28,
  kFileNotFound = 29,
  kOpenFailure = 30,
  kNonexistentRecord = 36,
  kInconsistentRecordLength = 37,
  kWriteError = 38,
  kReadError = 39,
  kInsufficientMemory = 41,
  kNoSuchDevice = 42,
  kFileNameError = 43,
  kWriteToReadOnlyFile = 47,
  kInconsistentFileOrganization = 51,
  kInputRequiresTooMuchData = 67,
  kInterrupted = 69,
  kFloatingPointException = 75,
  kAbortTrap = 76,
  kKilled = 78,
  kQuit = 79,
  // The line file does not end on a whole record: a run that was killed
  // while it appended left part of one.
  kTornLineFile = 94,
  // The conditions the run detects on its own control values.
  kBadWindowStart = 95,
  kBadGridStep = 96,
  kGridIndexRange = 97,
  // A unit would reach a file that another unit of the run already holds.
  kFileAlreadyConnected = 98,
  kBadWindowEnd = 99,
  kCannotStatFile = 108,
  kNotSeekable = 120,
  kIllegalInstruction = 168,
  kSegmentationFault = 174,
  kUnformattedOnFormattedUnit = 256,
  kSequentialOnDirectUnit = 259,
  kFileLockedByOtherProcess = 269,
  kDirectAccessInconsistent = 554,
};

struct DiagnosticMessage {
  Message number;
  Severity severity;
  // May hold "%d" (a unit) and then "%s" (the file name). The units fill the
  // "%d"s in order: one unit for most messages; the message of a file that
  // another unit already holds names that unit first, then the failing one.
  const char* text;
  // What went wrong in a few words, for the companion tool to name a
  // failure it predicts: part of the text, without the units and the file
  // that only a run knows.
  const char* subject;
  // A line written after the traceback, or nullptr: what the cause is in
  // the user's words and what to do next. "%1", "%2", ... take the names
  // the failure passes for it. A message whose hint depends on the unit
  // (which file it is) has its hints in a table of its own (hintFor).
  const char* hint = nullptr;
};

// nullptr for a number the table does not hold.
const DiagnosticMessage* findMessage(int number);

// The hint of `message` on `unit`: the unit's own where the message has
// one for it, else the message's, else nullptr.
const char* hintFor(const DiagnosticMessage& message, int unit);

// Whether a failure of `number` on `unit` shows a hint: a caller asks
// before it gathers what the hint names, which may take reads of its own.
bool hasHint(Message number, int unit);

}  // namespace varnel
