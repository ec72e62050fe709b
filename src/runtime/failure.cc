#include "runtime/failure.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/error_stream.h"
#include "runtime/file_io.h"
#include "runtime/open_units.h"
#include "runtime/progress_line.h"
#include "runtime/traceback.h"

namespace varnel {
namespace {

char gDiagnostic[kDiagnosticLimit];

std::string_view severityWord(Severity s) {
  switch (s) {
    case Severity::Info: return "info";
    case Severity::Warning: return "warning";
    case Severity::Error: return "error";
    case Severity::Severe: return "severe";
    case Severity::None: break;
  }
  return "";
}

}  // namespace

int exitStatusFor(int number) {
  int status = number & 0xFF;
  return status == 0 && number != 0 ? 255 : status;
}

// Each "%d" takes the next unit; a template with more of them than units
// repeats the last.
void appendDiagnosticLine(TextBuffer& out, const DiagnosticMessage& message,
                          std::span<const int> units, std::string_view fileName) {
  out.append(kDiagnosticTag);
  out.append(':');
  out.append(' ');
  if (message.severity != Severity::None) {
    out.append(severityWord(message.severity));
    out.append(" (");
    out.appendDecimal(message.number);
    out.append("): ");
  }
  std::size_t nextUnit = 0;
  for (const char* p = message.text; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 'd') {
      out.appendDecimal(units.empty() ? 0 : units[nextUnit]);
      if (nextUnit + 1 < units.size()) ++nextUnit;
      ++p;
    } else if (p[0] == '%' && p[1] == 's') {
      out.append(fileName);
      ++p;
    } else {
      out.append(*p);
    }
  }
  out.append('\n');
}

// Both forms append the traceback themselves: a call from one into the
// other would add a frame of the reporting machinery to it.
void buildDiagnostic(TextBuffer& out, const DiagnosticMessage& message, int unit,
                     std::string_view fileName, int skipFrames) {
  const int units[] = {unit};
  appendDiagnosticLine(out, message, units, fileName);
  if (message.severity >= Severity::Error) appendTraceback(out, skipFrames + 1);
  // Keeps this frame on the stack: as a tail call the traceback would skip
  // the caller's frame instead of this one.
  asm volatile("" ::: "memory");
}

void buildDiagnostic(TextBuffer& out, const DiagnosticMessage& message, std::span<const int> units,
                     std::string_view fileName, int skipFrames) {
  appendDiagnosticLine(out, message, units, fileName);
  if (message.severity >= Severity::Error) appendTraceback(out, skipFrames + 1);
  asm volatile("" ::: "memory");
}

void shieldDiagnosticsFromBrokenPipe() {
  sigset_t brokenPipe;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  // Never unblocked: the process ends without taking a SIGPIPE raised meanwhile.
  ::pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
}

namespace {

// "<tag>: hint: text\n", the hint's "%1", "%2", ... taken from `names`; a
// number beyond them shows nothing.
void buildHint(TextBuffer& out, const char* hint, std::span<const std::string_view> names) {
  out.append(kDiagnosticTag);
  out.append(": hint: ");
  for (const char* p = hint; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
      const auto at = static_cast<std::size_t>(p[1] - '1');
      if (at < names.size()) out.append(names[at]);
      ++p;
    } else {
      out.append(*p);
    }
  }
  out.append('\n');
}

// The system's text, then the diagnostic with its traceback. Inlined, like
// failAndExit, so that the traceback starts at reportFailure's caller.
inline __attribute__((always_inline)) void writeReport(Message number, std::span<const int> units,
                                                       std::string_view fileName, int systemError,
                                                       std::span<const std::string_view> hintNames) {
  if (systemError != 0) {
    TextBuffer line{gDiagnostic, sizeof gDiagnostic};
    line.append(kDiagnosticTag);
    line.append(": ");
    line.append(std::strerror(systemError));
    line.append('\n');
    writeDiagnosticText(line.view());
  }
  redirectErrorStreamOnce();

  static const DiagnosticMessage kUnknown{Message{}, Severity::Severe, "unknown failure, unit %d, file %s",
                                          "unknown failure"};
  const DiagnosticMessage* message = findMessage(number);
  DiagnosticMessage shown = message ? *message : kUnknown;
  if (!message) shown.number = number;

  TextBuffer text{gDiagnostic, sizeof gDiagnostic};
  buildDiagnostic(text, shown, units, fileName, 1);
  writeDiagnosticText(text.view());
  // The failing unit is the last one named.
  if (const char* hint = hintFor(shown, units.empty() ? 0 : units.back())) {
    // Its own write, so that a traceback cut at the limit never takes it.
    TextBuffer line{gDiagnostic, sizeof gDiagnostic};
    buildHint(line, hint, hintNames);
    writeDiagnosticText(line.view());
  }
}

// Inlined into both reportFailure forms, so that the traceback starts at
// their caller whichever form it used.
[[noreturn]] inline __attribute__((always_inline)) void failAndExit(Message number,
                                                                    std::span<const int> units,
                                                                    std::string_view fileName,
                                                                    int systemError,
                                                                    std::span<const std::string_view> hintNames) {
  shieldDiagnosticsFromBrokenPipe();
  eraseProgressLine();
  writeReport(number, units, fileName, systemError, hintNames);
  // Lines already appended stay. Held records that cannot be written out
  // now, or a unit that cannot be closed, are reported too, and that
  // failure's status is the run's: the files are not as this report left
  // them.
  const CloseFailure closing = closeOpenUnits();
  if (closing.number != 0) {
    const int unit[] = {closing.unit};
    writeReport(closing.number, unit, closing.fileName, closing.systemError, {});
    ::_exit(exitStatusFor(closing.number));
  }
  ::_exit(exitStatusFor(number));
}

}  // namespace

void reportFailure(Message number, int unit, std::string_view fileName, int systemError) {
  const int units[] = {unit};
  failAndExit(number, units, fileName, systemError, {});
}

void reportFailure(Message number, std::span<const int> units, std::string_view fileName,
                   int systemError) {
  failAndExit(number, units, fileName, systemError, {});
}

void reportFailure(Message number, int unit, std::string_view fileName, int systemError,
                   std::span<const std::string_view> hintNames) {
  const int units[] = {unit};
  failAndExit(number, units, fileName, systemError, hintNames);
}

void reportFailure(Message number, std::span<const int> units, std::string_view fileName,
                   int systemError, std::span<const std::string_view> hintNames) {
  failAndExit(number, units, fileName, systemError, hintNames);
}

namespace {

[[noreturn]] void writeUsageLineAndExit(std::string_view text, bool toFort0) {
  shieldDiagnosticsFromBrokenPipe();
  if (toFort0) redirectErrorStreamOnce();
  TextBuffer line{gDiagnostic, sizeof gDiagnostic};
  line.append(kDiagnosticTag);
  line.append(": ");
  line.append(text);
  line.append('\n');
  writeDiagnosticText(line.view());
  if (toFort0) (void)closeOpenUnits();
  ::_exit(kUsageStatus);
}

}  // namespace

void reportUsageError(std::string_view text) { writeUsageLineAndExit(text, true); }

void reportArgumentError(std::string_view text) { writeUsageLineAndExit(text, false); }

void endRun(int status) {
  const CloseFailure closing = closeOpenUnits();
  if (closing.number != 0)
    reportFailure(closing.number, closing.unit, closing.fileName, closing.systemError);
  ::_exit(status);
}

}  // namespace varnel
