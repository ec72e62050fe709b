#include "lib/control_file.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace varnel::toolkit {
namespace {

void putLength(unsigned char* out, std::uint32_t n) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(n >> (8 * i));
}

std::int32_t getLength(const unsigned char* in) {
  return static_cast<std::int32_t>(std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 |
                                   std::uint32_t{in[2]} << 16 | std::uint32_t{in[3]} << 24);
}

[[noreturn]] void badValue(std::string_view name, std::string_view text, const char* why) {
  throw std::invalid_argument(std::string(name) + ": " + why + ": '" + std::string(text) + "'");
}

std::int32_t parseInt32(std::string_view name, std::string_view full) {
  std::string_view text = full;
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) badValue(name, full, "outside the 32-bit range");
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
    badValue(name, full, "not an integer");
  return v;
}

// strtod and strtof skip leading blanks and accept partial text; neither is
// wanted here. Underflow to a subnormal or zero is accepted, overflow not.
template <typename T>
T parseReal(std::string_view name, std::string_view text) {
  const std::string s(text);
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0])))
    badValue(name, text, "not a number");
  char* end = nullptr;
  errno = 0;
  T v;
  if constexpr (sizeof(T) == sizeof(float)) v = std::strtof(s.c_str(), &end);
  else v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) badValue(name, text, "not a number");
  if (errno == ERANGE && std::isinf(v)) badValue(name, text, "overflows");
  return v;
}

}  // namespace

void writeControlFile(const std::string& path, const ControlRecord& record) {
  unsigned char bytes[kControlFileBytes];
  unsigned char body[kControlBodyBytes];
  encodeControlBody(record, body);
  putLength(bytes, static_cast<std::uint32_t>(kControlBodyBytes));
  std::memcpy(bytes + 4, body, kControlBodyBytes);
  putLength(bytes + 4 + kControlBodyBytes, static_cast<std::uint32_t>(kControlBodyBytes));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
  if (!out.flush()) throw std::runtime_error("cannot write control file " + path);
}

ControlRecord readControlFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open control file " + path);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  auto malformed = [&](const std::string& why) -> std::runtime_error {
    return std::runtime_error("malformed control file " + path + ": " + why);
  };
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 4) throw malformed("no length word");
  const std::int32_t n = getLength(data);
  if (n < 0) throw malformed("chained record");
  const auto length = static_cast<std::size_t>(n);
  if (length < kControlBodyBytes) throw malformed("body of " + std::to_string(n) + " bytes");
  if (bytes.size() < length + 8) throw malformed("record cut short");
  if (getLength(data + 4 + length) != n) throw malformed("trailing length word differs");
  unsigned char body[kControlBodyBytes];
  std::memcpy(body, data + 4, kControlBodyBytes);
  ControlRecord record;
  decodeControlBody(body, record);
  return record;
}

void assignControlItem(ControlRecord& r, std::string_view assignment) {
  const std::size_t eq = assignment.find('=');
  if (eq == std::string_view::npos)
    throw std::invalid_argument("expected NAME=VALUE, got '" + std::string(assignment) + "'");
  const std::string_view name = assignment.substr(0, eq);
  const std::string_view text = assignment.substr(eq + 1);

  struct IntItem {
    std::string_view name;
    std::int32_t ControlRecord::*member;
  };
  static constexpr IntItem kInts[] = {
      {"NLINES", &ControlRecord::NLINES}, {"LENGTH", &ControlRecord::LENGTH},
      {"IFVAC", &ControlRecord::IFVAC},   {"IFNLTE", &ControlRecord::IFNLTE},
      {"N19", &ControlRecord::N19},       {"IFPRED", &ControlRecord::IFPRED},
      {"LINOUT", &ControlRecord::LINOUT}};
  struct DoubleItem {
    std::string_view name;
    double ControlRecord::*member;
  };
  static constexpr DoubleItem kDoubles[] = {
      {"WLBEG", &ControlRecord::WLBEG},   {"WLEND", &ControlRecord::WLEND},
      {"RESOLU", &ControlRecord::RESOLU}, {"RATIO", &ControlRecord::RATIO},
      {"RATIOLG", &ControlRecord::RATIOLG}};

  for (const IntItem& it : kInts)
    if (name == it.name) return void(r.*it.member = parseInt32(name, text));
  for (const DoubleItem& it : kDoubles)
    if (name == it.name) return void(r.*it.member = parseReal<double>(name, text));
  if (name == "TURBV") return void(r.TURBV = parseReal<float>(name, text));
  if (name == "CUTOFF") return void(r.CUTOFF = parseReal<float>(name, text));

  constexpr std::string_view kDeckj = "DECKJ[";
  if (name.substr(0, kDeckj.size()) == kDeckj && name.size() > kDeckj.size() + 1 &&
      name.back() == ']') {
    const std::string_view index = name.substr(kDeckj.size(), name.size() - kDeckj.size() - 1);
    int i = 0;
    auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), i);
    if (ec != std::errc{} || end != index.data() + index.size() || i < 1 || i > kDeckjCount)
      badValue("DECKJ", index, "index outside 1..693");
    r.DECKJ[i - 1] = parseReal<float>(name, text);
    return;
  }
  throw std::invalid_argument("unknown item '" + std::string(name) + "'");
}

}  // namespace varnel::toolkit
