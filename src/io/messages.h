// The built-in diagnostic table: every numbered failure the run can report.
#pragma once

namespace varnel {

enum class Severity { None = 0, Info = 1, Warning = 2, Error = 3, Severe = 4 };

struct DiagnosticMessage {
  int number;
  Severity severity;
  const char* text;  // may hold "%d" (unit) then "%s" (file name)
};

// Numbers of the conditions the run detects on its own control values.
inline constexpr int kBadWindowStart = 95;
inline constexpr int kBadGridStep = 96;
inline constexpr int kGridIndexRange = 97;
inline constexpr int kBadWindowEnd = 99;

// nullptr for a number the table does not hold.
const DiagnosticMessage* findMessage(int number);

}  // namespace varnel
