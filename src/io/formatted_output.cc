#include "io/formatted_output.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "io/units.h"
#include "runtime/failure.h"
#include "runtime/file_io.h"
#include "runtime/progress_line.h"

namespace varnel {
namespace {

// Bounded writer that keeps counting past its capacity, so the caller learns
// the length of the whole line even when it did not fit.
struct LineSink {
  char* out;
  std::size_t capacity;
  std::size_t size = 0;

  void put(char c) {
    if (size < capacity) out[size] = c;
    ++size;
  }
  void put(std::string_view s) {
    for (char c : s) put(c);
  }
  void repeat(char c, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) put(c);
  }
};

std::size_t fieldWidth(int width) { return width > 0 ? static_cast<std::size_t>(width) : 0; }

void putJustified(LineSink& sink, std::string_view text, std::size_t width) {
  if (text.size() > width) {
    sink.repeat('*', width);
    return;
  }
  sink.repeat(' ', width - text.size());
  sink.put(text);
}

void putInteger(LineSink& sink, std::int32_t value, int width) {
  char digits[16];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  putJustified(sink, {digits, static_cast<std::size_t>(result.ptr - digits)}, fieldWidth(width));
}

// Fraction digits beyond this are zero for every double: its exact binary
// value ends at 2^-1074.
constexpr int kMaxExactDecimals = 1074;
// Sign, 309 integer digits of the largest double, point, every exact decimal.
constexpr std::size_t kFixedBuffer = 1 + 309 + 1 + kMaxExactDecimals + 8;

void putFixed(LineSink& sink, double value, int width, int decimals) {
  const std::size_t w = fieldWidth(width);
  if (std::isnan(value)) {
    putJustified(sink, "NaN", w);
    return;
  }
  if (std::isinf(value)) {
    const bool negative = std::signbit(value);
    std::string_view word = negative ? "-Infinity" : "Infinity";
    if (word.size() > w) word = negative ? "-Inf" : "Inf";
    putJustified(sink, word, w);
    return;
  }

  const int d = decimals > 0 ? decimals : 0;
  const int precision = d < kMaxExactDecimals ? d : kMaxExactDecimals;
  char buffer[kFixedBuffer];
  // Exact and correctly rounded, ties to even, from the stored binary value.
  auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
  std::string_view body(buffer, static_cast<std::size_t>(result.ptr - buffer));
  bool negative = false;
  if (!body.empty() && body.front() == '-') {
    negative = true;
    body.remove_prefix(1);
  }
  // A result of zero carries no sign, whatever the sign of the value.
  if (body.find_first_not_of("0.") == std::string_view::npos) negative = false;

  const bool pointAfter = d == 0;  // d = 0 still ends in a point: "12."
  const std::size_t zeros = static_cast<std::size_t>(d - precision);
  auto length = [&] { return (negative ? 1u : 0u) + body.size() + (pointAfter ? 1u : 0u) + zeros; };
  // The 0 before the point goes first when the field is short; with no
  // fraction digits it is the only digit and stays.
  if (length() > w && d > 0 && body.size() > 1 && body[0] == '0' && body[1] == '.')
    body.remove_prefix(1);
  if (length() > w) {
    sink.repeat('*', w);
    return;
  }
  sink.repeat(' ', w - length());
  if (negative) sink.put('-');
  sink.put(body);
  if (pointAfter) sink.put('.');
  sink.repeat('0', zeros);
}

}  // namespace

std::size_t formatLine(FormatSpec spec, std::span<const FormatValue> values, char* out,
                       std::size_t capacity) {
  LineSink sink{out, capacity};
  std::size_t next = 0;
  bool exhausted = false;
  for (const FormatItem& item : spec) {
    if (item.kind == FormatItem::Kind::Literal) {
      sink.put(item.text);
      continue;
    }
    for (int r = 0; r < item.repeat; ++r) {
      if (next == values.size()) {
        exhausted = true;
        break;
      }
      const FormatValue& v = values[next++];
      if (item.kind == FormatItem::Kind::Integer && v.kind == FormatValue::Kind::Integer)
        putInteger(sink, v.integer, item.width);
      else if (item.kind == FormatItem::Kind::Fixed && v.kind == FormatValue::Kind::Real)
        putFixed(sink, v.real, item.width, item.decimals);
      else
        sink.repeat('*', fieldWidth(item.width));
    }
    if (exhausted) break;
  }
  sink.put('\n');
  return sink.size;
}

void writeFormatted(int unit, FormatSpec spec, std::initializer_list<FormatValue> values) {
  UnitConnection& connection = consoleUnit(unit);
  const std::span<const FormatValue> items(values.begin(), values.size());

  char stackLine[256];
  std::string longLine;  // only for layouts wider than any the run prints
  std::size_t n = formatLine(spec, items, stackLine, sizeof stackLine);
  std::string_view line(stackLine, n);
  if (n > sizeof stackLine) {
    longLine.resize(n);
    formatLine(spec, items, longLine.data(), n);
    line = longLine;
  }

  errno = 0;
  eraseProgressLine();
  if (writeFully(connection.descriptor, line).error != 0) {
    int err = errno;
    reportFailure(kWriteError, unit, connection.fileName(), err);
  }
}

}  // namespace varnel
