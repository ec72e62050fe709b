// Loads and stores of the files' little-endian integers and IEEE 754 reals,
// whatever the alignment of the bytes. Reals move as their bits: every
// pattern, NaN payloads and negative zero included, survives a round trip.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace varnel {

template <typename T>
concept LittleEndianValue = (std::is_integral_v<T> || std::is_floating_point_v<T>) &&
                            (sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

template <typename T>
using BitsOf = std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                  std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;

template <LittleEndianValue T>
inline T loadLe(const unsigned char* p) {
  BitsOf<T> bits = 0;
  // One load on the hosts that have it; the compiler does not always see
  // through the loop for two-byte values.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&bits, p, sizeof bits);
    return std::bit_cast<T>(bits);
  }
  for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<BitsOf<T>>(BitsOf<T>{p[i]} << (8 * i));
  return std::bit_cast<T>(bits);
}

template <LittleEndianValue T>
inline void storeLe(unsigned char* p, T value) {
  const auto bits = std::bit_cast<BitsOf<T>>(value);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &bits, sizeof bits);
    return;
  }
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<unsigned char>(bits >> (8 * i));
}

inline std::int32_t loadLe32(const unsigned char* p) { return loadLe<std::int32_t>(p); }
inline void storeLe32(unsigned char* p, std::int32_t v) { storeLe(p, v); }

}  // namespace varnel
