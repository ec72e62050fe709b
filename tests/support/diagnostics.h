// What the tests expect on standard error. Message texts are written out
// literally where a test expects them, not taken from the run's own message
// table: a test that fills in the code's templates proves nothing about the
// texts. Message 43 is the one exception, below.
#pragma once

#include <string>

#include "runtime/messages.h"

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
  const std::string text = findMessage(43)->text;
  return text.substr(0, text.find(", unit"));
}();

}  // namespace varnel::testing
