// Running out of memory ends the run like any other failure: with message
// 41, every unit closed and its held records written out.
#pragma once

namespace varnel {

// Makes a failing operator new, and a std::bad_alloc that reaches
// std::terminate, end the run through reportFailure(41). Call before
// anything allocates.
void installAllocationFailureHandlers();

}  // namespace varnel
