// One 8-byte record of the source line list: a wavelength exponent and two
// signed codes whose signs select the isotope class.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/little_endian.h"

namespace varnel {

inline constexpr std::int32_t NRECSRC = 65912356;
// ln(1.0000005): consecutive KWL values are wavelengths in that ratio.
inline constexpr double STEPSRC = 4.999998750699306e-7;
inline constexpr std::size_t kSourceRecordBytes = 8;

struct SourceLineRecord {
  std::int32_t KWL = 0;
  std::int16_t KVALUE = 0;
  std::int16_t KLOGF = 0;
  friend bool operator==(const SourceLineRecord&, const SourceLineRecord&) = default;
};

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

// The record's kSourceRecordBytes little-endian bytes and back. Inline: the
// conversion loop decodes every record of the window.
inline SourceLineRecord decodeSourceRecord(const unsigned char* bytes) {
  return {loadLe<std::int32_t>(bytes), loadLe<std::int16_t>(bytes + 4), loadLe<std::int16_t>(bytes + 6)};
}

// KWL alone, from the record's first 4 bytes: what the search reads.
inline std::int32_t decodeSourceRecordKwl(const unsigned char* bytes) { return loadLe<std::int32_t>(bytes); }

inline void encodeSourceRecord(const SourceLineRecord& record, unsigned char* bytes) {
  storeLe(bytes, record.KWL);
  storeLe(bytes + 4, record.KVALUE);
  storeLe(bytes + 6, record.KLOGF);
}

}  // namespace varnel
