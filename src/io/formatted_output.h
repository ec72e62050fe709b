// Fixed-layout console lines: literal texts, integer fields Iw (optionally
// repeated, as in 3I10) and fixed-point fields Fw.d, one line per write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace varnel {

struct FormatItem {
  enum class Kind { Literal, Integer, Fixed } kind;
  std::string_view text;  // Literal only
  int repeat;             // Integer only: how many values the field takes
  int width;
  int decimals;           // Fixed only
};

constexpr FormatItem literal(std::string_view text) {
  return {FormatItem::Kind::Literal, text, 0, 0, 0};
}
constexpr FormatItem intField(int width, int repeat = 1) {
  return {FormatItem::Kind::Integer, {}, repeat, width, 0};
}
constexpr FormatItem fixedField(int width, int decimals) {
  return {FormatItem::Kind::Fixed, {}, 1, width, decimals};
}

using FormatSpec = std::span<const FormatItem>;

struct FormatValue {
  enum class Kind { Integer, Real } kind;
  std::int32_t integer = 0;
  double real = 0.0;

  constexpr FormatValue(std::int32_t v) : kind(Kind::Integer), integer(v) {}
  constexpr FormatValue(double v) : kind(Kind::Real), real(v) {}
};

// Builds the line of `spec` filled with `values`, line feed included, into
// `out` without allocating. Returns the length of the whole line; when that
// exceeds `capacity`, only the first `capacity` bytes were stored.
// An integer field holds its value right-justified in exactly its width; a
// fixed-point field holds the value rounded to its decimals from the exact
// binary value, ties to even, with "Infinity"/"Inf" and "NaN", and no sign on
// a result of zero; either shows asterisks when the value does not fit.
// Literals after the last field are part of the line. A field left without a
// value ends the line there; surplus values are ignored; a value of the wrong
// kind fills its field with asterisks.
std::size_t formatLine(FormatSpec spec, std::span<const FormatValue> values, char* out,
                       std::size_t capacity);

// Builds the line and hands it to the descriptor of console unit -1 or 6 in
// one write call; nothing is held back. A refused write fails with 38.
void writeFormatted(int unit, FormatSpec spec, std::initializer_list<FormatValue> values);

}  // namespace varnel
