// One 8-byte record of the source line list: a wavelength exponent and two
// signed codes whose signs select the isotope class.
#pragma once

#include <cstdint>

namespace varnel {

inline constexpr std::int32_t NRECSRC = 65912356;
// ln(1.0000005): consecutive KWL values are wavelengths in that ratio.
inline constexpr double STEPSRC = 4.999998750699306e-7;

struct SourceLineRecord {
  std::int32_t KWL;
  std::int16_t KVALUE;
  std::int16_t KLOGF;
};
static_assert(sizeof(SourceLineRecord) == 8);

// Vacuum wavelength in nm: exp(KWL * STEPSRC).
double sourceWavelength(std::int32_t KWL);

// |code| in 32-bit arithmetic, 0..32768 (-32768 has magnitude 32768).
std::int32_t codeMagnitude(std::int16_t code);

// 1..4 from the signs of the codes; zero counts as not positive.
int isotopeClass(std::int16_t KVALUE, std::int16_t KLOGF);

// The three items from the 8 little-endian bytes of a record.
void decodeSourceRecord(const unsigned char* bytes8, SourceLineRecord& record);

}  // namespace varnel
