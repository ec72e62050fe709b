// What the tests expect on standard error. Message texts are written out
// literally where a test expects them, not taken from the run's own message
// table: a test that fills in the code's templates proves nothing about the
// texts. Message 43 is the one exception, below.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "runtime/messages.h"
#include "support/run_harness.h"

namespace varnel::testing {

// The line after every numbered diagnostic and signal report, without its
// newline: the traceback's column header.
inline const std::string kTracebackHeader =
    "Image              PC        Routine            Line        Source             ";

// The text of message 43 up to its unit, which several tests expect: taken
// from the message table, the text's one home, so that its wording is not
// written a second time here. The tests still check every other part of
// the line.
inline const std::string kMessage43 = [] {
  const std::string text = findMessage(kFileNameError)->text;
  return text.substr(0, text.find(", unit"));
}();

// The hint line after message 94, without its newline.
inline std::string tornRecordHint(const std::string& lines, const std::string& control) {
  return "varnel: hint: 'varnel-tool lines check " + lines +
         "' shows the torn record; 'varnel-tool lines trim " + lines + " --control " + control +
         "' cuts it when it is the start of the window's next record";
}

// The start of a numbered diagnostic: an optional system-error line, the
// numbered line, then the traceback header.
inline std::string diagnosticStart(int number, const std::string& line,
                                   const std::string& systemError = "") {
  std::string text = systemError.empty() ? "" : "varnel: " + systemError + "\n";
  text += "varnel: severe (" + std::to_string(number) + "): " + line + "\n";
  return text + kTracebackHeader + "\n";
}

// A child (the real binary, or a body of the test's own run in a child)
// that ended with the status of message `number` after writing its
// diagnostic first on standard error.
inline void expectDiagnostic(const RunResult& r, int number, const std::string& line,
                             const std::string& systemError = "") {
  EXPECT_EQ(r.exitStatus, number & 0xFF) << r.err;
  const std::string expected = diagnosticStart(number, line, systemError);
  EXPECT_EQ(r.err.substr(0, expected.size()), expected);
}

}  // namespace varnel::testing
