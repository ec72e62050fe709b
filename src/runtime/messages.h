// The built-in diagnostic table: every numbered failure the run can report.
#pragma once

namespace varnel {

enum class Severity { None = 0, Info = 1, Warning = 2, Error = 3, Severe = 4 };

struct DiagnosticMessage {
  int number;
  Severity severity;
  // May hold "%d" (a unit) and then "%s" (the file name). The units fill the
  // "%d"s in order: one unit for most messages; the message of a file that
  // another unit already holds names that unit first, then the failing one.
  const char* text;
  // A line written after the traceback, or nullptr: what the user can do
  // about it. "%1", "%2", ... take the names the failure passes for it.
  const char* hint = nullptr;
};

// The line file does not end on a whole record: a run that was killed
// while it appended left part of one.
inline constexpr int kTornLineFile = 94;
// Numbers of the conditions the run detects on its own control values.
inline constexpr int kBadWindowStart = 95;
inline constexpr int kBadGridStep = 96;
inline constexpr int kGridIndexRange = 97;
// A unit would reach a file that another unit of the run already holds.
inline constexpr int kFileAlreadyConnected = 98;
inline constexpr int kBadWindowEnd = 99;

// nullptr for a number the table does not hold.
const DiagnosticMessage* findMessage(int number);

}  // namespace varnel
