// The last record that the conversion will append, found without a word on
// the console, so that the progress line can show a total.
#pragma once

#include <cstdint>

namespace varnel {

// Bisection over the records after `from` (whose wavelength lies at or
// below WLMAX) of the source list on `descriptor`, comparing wavelengths as
// the conversion does: the largest record r up to NRECSRC with wl(r) at or
// below WLMAX, where the wavelengths ascend. About 26 reads of 4 bytes.
// Prints nothing and never ends the run: 0 when a read fails or comes short.
std::int64_t lastRecordOfWindow(int descriptor, std::int64_t from, double WLMAX,
                                std::int32_t IFVAC);

}  // namespace varnel
