// Stack traceback in the diagnostic layout. Everything it needs (symbol
// names, image names) is gathered by prepareTraceback() before the run
// starts, so that appendTraceback() stays async-signal-safe.
#pragma once

#include "runtime/text_buffer.h"

namespace varnel {

void prepareTraceback();

// Appends the header line and one line per active frame, innermost first.
// skipFrames drops the frames of the reporting machinery itself.
void appendTraceback(TextBuffer& out, int skipFrames);

}  // namespace varnel
