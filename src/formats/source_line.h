// One 8-byte record of the source line list: a wavelength exponent and two
// signed codes whose signs select the isotope class.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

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
// Inline: the conversion loop calls both once per line.
inline std::int32_t codeMagnitude(std::int16_t code) {
  const std::int32_t wide = code;
  return wide < 0 ? -wide : wide;
}

// 1..4 from the signs of the codes; zero counts as not positive.
inline int isotopeClass(std::int16_t KVALUE, std::int16_t KLOGF) {
  if (KVALUE > 0) return KLOGF > 0 ? 1 : 2;
  return KLOGF > 0 ? 3 : 4;
}

// The three items from the 8 little-endian bytes of a record. On this
// little-endian host the record in memory is those bytes.
inline void decodeSourceRecord(const unsigned char* bytes8, SourceLineRecord& record) {
  static_assert(std::endian::native == std::endian::little);
  std::memcpy(&record, bytes8, sizeof record);
}

}  // namespace varnel
