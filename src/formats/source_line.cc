#include "formats/source_line.h"

#include <cmath>

namespace varnel {
namespace {

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

double sourceWavelength(std::int32_t KWL) {
  return std::exp(static_cast<double>(KWL) * STEPSRC);
}

std::int32_t codeMagnitude(std::int16_t code) {
  const std::int32_t wide = code;
  return wide < 0 ? -wide : wide;
}

int isotopeClass(std::int16_t KVALUE, std::int16_t KLOGF) {
  if (KVALUE > 0) return KLOGF > 0 ? 1 : 2;
  return KLOGF > 0 ? 3 : 4;
}

void decodeSourceRecord(const unsigned char* bytes8, SourceLineRecord& record) {
  record.KWL = static_cast<std::int32_t>(le32(bytes8));
  record.KVALUE = static_cast<std::int16_t>(le16(bytes8 + 4));
  record.KLOGF = static_cast<std::int16_t>(le16(bytes8 + 6));
}

}  // namespace varnel
