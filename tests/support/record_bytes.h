// Bytes of the run's files that several tests write down, built here by hand
// (never by src/formats, whose layouts they check): little-endian words,
// framed records, a control file of one record, packed line records and the
// worked line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnel::testing {

// Four little-endian bytes.
inline std::string word(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  const char bytes[4] = {static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                         static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 24) & 0xFF)};
  return std::string(bytes, 4);
}

// One record as an earlier run or program left it in a line file: the body
// between two length words. A line file must end on a whole record, so what
// a test puts there before a run is framed.
inline std::string framedRecord(std::string_view body) {
  const std::string n = word(static_cast<std::int32_t>(body.size()));
  return n + std::string(body) + n;
}

// A control file of one record: a body of 2848 zero bytes but NLINES, its
// first item.
inline std::string controlFileWith(std::int32_t nlines) {
  return framedRecord(word(nlines) + std::string(2844, '\0'));
}

// `count` packed line records, LINEPOS 1 to count: FACTOR 1.5, 534, VALUE
// 2.0, three terms, ZEROREAL 0.0.
inline std::string packedLines(int count) {
  std::string bytes;
  for (std::int32_t n = 1; n <= count; ++n)
    for (std::int32_t w : {32, n, 0x3fc00000, 534, 0x40000000, 0x2e03f0ff, 0x09a6274c, 0x1a71c901, 0, 32})
      bytes += word(w);
  return bytes;
}

// The worked line: source record KWL 12429222 (500.000674 nm), KVALUE 1234,
// KLOGF -15000, converted with RATIOLG 2.0e-6 from WLBEG 499.5, as it lies
// in the line file (hexadecimal words, support/hex.h). Vacuum: LINEPOS 502,
// FACTOR 4.13885025e-22, 534, 1234.0, TERMA 1.18015025e-11, TERMB
// 5.49461986e-33, TERMC 1.32720657e-23, 0.0. Air: LINEPOS 362 and TERMA
// 1.18080875e-11; FREQ comes from the vacuum wavelength, so FACTOR, TERMB
// and TERMC stay.
inline constexpr std::int32_t kWorkedKWL = 12429222;
inline constexpr std::int16_t kWorkedKVALUE = 1234, kWorkedKLOGF = -15000;
inline constexpr char kWorkedLineVacuum[] =
    "20000000 f6010000 9b2dfa1b 16020000 00409a44 3e9d4f2d d23ce409 0b5c8019 00000000 20000000";
inline constexpr char kWorkedLineAir[] =
    "20000000 6a010000 9b2dfa1b 16020000 00409a44 e6ba4f2d d23ce409 0b5c8019 00000000 20000000";

}  // namespace varnel::testing
