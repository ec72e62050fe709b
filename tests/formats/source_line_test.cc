/*
 * Checks the 8-byte source line record and the numbers derived from it. Hand-written byte images
 * are decoded and encoded again, and KWL is also read on its own, so both readers must agree. The
 * other tests take the decoded codes further: KWL to a wavelength, a signed code to its magnitude,
 * and the signs of KVALUE and KLOGF to a class.
 */
#include "formats/source_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace varnel {
namespace {

TEST(SourceLineTest, CodesLittleEndianSignedItemsBothWays) {
  struct Case {
    unsigned char bytes[8];
    std::int32_t KWL;
    std::int16_t KVALUE;
    std::int16_t KLOGF;
  };
  // The low byte comes first: a6 a7 bd 00 is 0x00BDA7A6, or 12429222, and 68 c5 is 0xC568, which
  // as a signed 16-bit number is -15000.
  const Case cases[] = {
      {{0xa6, 0xa7, 0xbd, 0x00, 0xd2, 0x04, 0x68, 0xc5}, 12429222, 1234, -15000},
      {{0xfb, 0xff, 0xff, 0xff, 0x00, 0x80, 0xff, 0x7f}, -5, -32768, 32767},
      {{0xc9, 0x13, 0x19, 0x01, 0xf9, 0xff, 0x00, 0x80}, 18420681, -7, -32768},
  };
  for (const Case& c : cases) {
    const SourceLineRecord r = decodeSourceRecord(c.bytes);
    EXPECT_EQ(r.KWL, c.KWL);
    EXPECT_EQ(r.KVALUE, c.KVALUE);
    EXPECT_EQ(r.KLOGF, c.KLOGF);
    EXPECT_EQ(decodeSourceRecordKwl(c.bytes), c.KWL);
    unsigned char encoded[kSourceRecordBytes];
    encodeSourceRecord({c.KWL, c.KVALUE, c.KLOGF}, encoded);
    EXPECT_EQ(std::string(encoded, encoded + 8), std::string(c.bytes, c.bytes + 8));
  }
}

TEST(SourceLineTest, Wavelengths) {
  EXPECT_EQ(sourceWavelength(0), 1.0);
  EXPECT_LT(sourceWavelength(-1), 1.0);
  // Consecutive exponents stand for the ratio 1.0000005.
  EXPECT_NEAR(sourceWavelength(1000001) / sourceWavelength(1000000), 1.0000005, 1e-12);
  struct Case {
    std::int32_t KWL;
    const char* nm;
  };
  const Case cases[] = {{12429222, "500.000674398"}, {18420681, "9999.97826729"}};
  for (const Case& c : cases) {
    char text[32];
    std::snprintf(text, sizeof text, "%.12g", sourceWavelength(c.KWL));
    EXPECT_EQ(std::string(text), c.nm) << "KWL = " << c.KWL;
  }
}

TEST(SourceLineTest, CodeMagnitudes) {
  // The magnitude needs a type wider than the code, because 32768 does not fit in 16 signed bits.
  const std::pair<std::int16_t, std::int32_t> cases[] = {
      {0, 0}, {1, 1}, {-1, 1}, {32767, 32767}, {-32767, 32767}, {-32768, 32768}};
  for (auto [code, magnitude] : cases) EXPECT_EQ(codeMagnitude(code), magnitude) << code;
}

TEST(SourceLineTest, IsotopeClassFromSignsZeroNotPositive) {
  struct Case {
    std::int16_t KVALUE;
    std::int16_t KLOGF;
    int ISO;
  };
  // Both positive gives 1, only KVALUE positive 2, only KLOGF positive 3, neither 4.
  const Case cases[] = {
      {1, 1, 1},       {32767, 32767, 1}, {1, 0, 2},      {5, -1, 2},     {5, -32768, 2},
      {0, 1, 3},       {-32768, 7, 3},    {0, 0, 4},      {-1, -1, 4},    {0, -32768, 4},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isotopeClass(c.KVALUE, c.KLOGF), c.ISO) << c.KVALUE << ", " << c.KLOGF;
}

}  // namespace
}  // namespace varnel
