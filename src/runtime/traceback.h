// Stack traceback in the diagnostic layout. Whatever needs memory or the
// file system (the loaded images, the mapping of the executable's symbol
// table, the few names only the demangler gives) is done by
// prepareTraceback() before the run starts; appendTraceback() reads the
// tables in place and stays async-signal-safe.
#pragma once

#include "runtime/text_buffer.h"

namespace varnel {

void prepareTraceback();

// Appends the header line and one line per active frame, innermost first.
// skipFrames drops the frames of the reporting machinery itself.
void appendTraceback(TextBuffer& out, int skipFrames);

}  // namespace varnel
