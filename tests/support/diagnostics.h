// What the tests expect on standard error. Message texts are written out
// literally where a test expects them, never taken from the run's own
// message table: a test that fills in the code's templates proves nothing
// about the texts.
#pragma once

#include <string>

namespace varnel::testing {

// The line after every numbered diagnostic and signal report, without its
// newline: the traceback's column header.
inline const std::string kTracebackHeader =
    "Image              PC        Routine            Line        Source             ";

// The text of message 43 up to its unit, written out once: several tests
// expect it.
inline const std::string kMessage43 = "file name specification error";

}  // namespace varnel::testing
