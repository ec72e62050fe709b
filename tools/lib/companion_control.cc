#include "lib/companion_control.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "lib/companion_errors.h"
#include "lib/companion_file.h"
#include "lib/companion_values.h"
#include "lib/control_file.h"

namespace varnel::toolkit {
namespace {

std::int32_t wordAt(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return static_cast<std::int32_t>(v);
}

std::string wholeFile(const std::string& path) {
  ReadOnlyFile file(path);
  std::string bytes(static_cast<std::size_t>(file.size), '\0');
  bytes.resize(file.readAt(0, bytes.data(), bytes.size()));
  return bytes;
}

struct NamedItem {
  std::string_view name;
  ItemLocation location;
};

constexpr NamedItem kItems[] = {
    {"NLINES", {0, 4, false}},
    {"LENGTH", {4, 4, false}},
    {"IFVAC", {8, 4, false}},
    {"IFNLTE", {12, 4, false}},
    {"N19", {16, 4, false}},
    {"TURBV", {20, 4, true}},
    {"DECKJ", {24, 4 * kDeckjCount, true}},
    {"IFPRED", {2796, 4, false}},
    {"WLBEG", {2800, 8, true}},
    {"WLEND", {2808, 8, true}},
    {"RESOLU", {2816, 8, true}},
    {"RATIO", {2824, 8, true}},
    {"RATIOLG", {2832, 8, true}},
    {"CUTOFF", {2840, 4, true}},
    {"LINOUT", {2844, 4, false}},
};

}  // namespace

ControlFileContent loadControlFile(const std::string& path) {
  ControlFileContent c;
  c.bytes = wholeFile(path);
  const auto size = static_cast<std::int64_t>(c.bytes.size());
  if (size < 4)
    throw DataError(path, 0,
                    size == 0 ? "empty file: no record"
                              : "no length word: the file holds " + std::to_string(size) + " bytes");
  c.bodyBytes = wordAt(c.bytes, 0);
  if (c.bodyBytes < 0)
    throw DataError(path, 0,
                    "leading length word " + std::to_string(c.bodyBytes) +
                        ": a chained record, which a control file never holds");
  if (c.bodyBytes == 1 && size >= 5 && c.bytes[4] == '\x1a')
    throw DataError(path, 0, "an end-file record where the control record should be");
  if (c.bodyBytes < static_cast<std::int32_t>(kControlBodyBytes))
    throw DataError(
        path, 0,
        "record body of " + std::to_string(c.bodyBytes) + " bytes, fewer than the 2848 of a control record");
  const std::int64_t recordEnd = std::int64_t{c.bodyBytes} + 8;
  if (size < recordEnd)
    throw DataError(path, size,
                    "record cut short: its length words announce " + std::to_string(c.bodyBytes) +
                        " body bytes, " + std::to_string(recordEnd) +
                        " bytes in all, but the file ends here");
  c.trailingWord = wordAt(c.bytes, static_cast<std::size_t>(4 + c.bodyBytes));
  c.bytesAfterRecord = size - recordEnd;
  unsigned char body[kControlBodyBytes];
  std::memcpy(body, c.bytes.data() + 4, kControlBodyBytes);
  decodeControlBody(body, c.record);
  return c;
}

std::optional<ItemLocation> controlItemLocation(std::string_view name) {
  for (const NamedItem& it : kItems)
    if (name == it.name) return it.location;
  constexpr std::string_view kDeckj = "DECKJ[";
  if (name.size() > kDeckj.size() + 1 && name.substr(0, kDeckj.size()) == kDeckj && name.back() == ']') {
    const std::string_view index = name.substr(kDeckj.size(), name.size() - kDeckj.size() - 1);
    int i = 0;
    auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), i);
    if (ec == std::errc{} && end == index.data() + index.size() && i >= 1 && i <= kDeckjCount)
      return ItemLocation{24 + 4 * static_cast<std::size_t>(i - 1), 4, true};
  }
  return std::nullopt;
}

void assignControlItems(unsigned char (&body)[kControlBodyBytes],
                        const std::vector<std::string>& assignments) {
  ControlRecord record;
  decodeControlBody(body, record);
  for (const std::string& a : assignments) {
    const std::size_t eq = a.find('=');
    if (eq == std::string::npos) throw UsageError("expected NAME=VALUE, got '" + a + "'");
    const std::string_view name = std::string_view(a).substr(0, eq);
    const std::string_view value = std::string_view(a).substr(eq + 1);
    const std::optional<ItemLocation> at = controlItemLocation(name);
    if (!at || at->width > 8)
      throw UsageError(name == "DECKJ" ? "DECKJ takes an index: DECKJ[i]=VALUE with i from 1 to 693"
                                       : "unknown item '" + std::string(name) + "'");
    // strtod cannot make a signalling NaN: its bits go in directly.
    if (at->real && at->width == 4) {
      if (const std::optional<float> v = parseSignallingNanFloat(value)) {
        std::memcpy(body + at->offset, &*v, 4);
        decodeControlBody(body, record);
        continue;
      }
    } else if (at->real) {
      if (const std::optional<double> v = parseSignallingNanDouble(value)) {
        std::memcpy(body + at->offset, &*v, 8);
        decodeControlBody(body, record);
        continue;
      }
    }
    try {
      assignControlItem(record, a);
    } catch (const std::invalid_argument& e) {
      throw UsageError(e.what());
    }
    // Only the named item's bytes move from the re-encoded record.
    unsigned char fresh[kControlBodyBytes];
    encodeControlBody(record, fresh);
    std::memcpy(body + at->offset, fresh + at->offset, at->width);
    decodeControlBody(body, record);
  }
}

bool setControlItems(const std::string& path, const std::vector<std::string>& assignments) {
  {
    // A bad assignment is a usage error whatever the file holds.
    unsigned char scratch[kControlBodyBytes] = {};
    assignControlItems(scratch, assignments);
  }
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  std::string bytes;
  if (exists) {
    refuseIfLocked(path);
    bytes = loadControlFile(path).bytes;
  } else {
    if (errno != ENOENT)
      throw DataError(path, -1, std::string("cannot get the file status: ") + std::strerror(errno));
    bytes.assign(kControlBodyBytes + 8, '\0');
    const std::uint32_t n = kControlBodyBytes;
    for (std::size_t i = 0; i < 4; ++i) {
      bytes[i] = static_cast<char>(n >> (8 * i));
      bytes[4 + kControlBodyBytes + i] = static_cast<char>(n >> (8 * i));
    }
  }
  unsigned char body[kControlBodyBytes];
  std::memcpy(body, bytes.data() + 4, kControlBodyBytes);
  assignControlItems(body, assignments);
  std::memcpy(bytes.data() + 4, body, kControlBodyBytes);
  replaceFile(path, bytes);
  return !exists;
}

}  // namespace varnel::toolkit
