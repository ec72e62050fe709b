/*
 * Reads the single record of a control file and changes named items in it. The record is a
 * 2848-byte body between two 4-byte length words, and the reader checks this framing before it
 * decodes anything. An edit works on a copy of the body, keeping the raw bytes and the decoded
 * record in step after each assignment, and then writes back only the span that differs. When the
 * file is missing, the same assignments are applied to a zeroed body, which is framed and put in
 * place as a new file.
 */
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

// Puts the word together from its low byte up, whatever the host's byte order. A set top bit gives
// a negative number: FF FF FF FF reads as -1.
std::int32_t wordAt(const unsigned char* p) {
  return static_cast<std::int32_t>(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                   std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
}

struct NamedItem {
  std::string_view name;
  ItemLocation location;
};

// Offsets count from the start of the body, so an item lies 4 bytes further on in the file. DECKJ
// takes 4 * 693 = 2772 bytes from 24, which ends where IFPRED begins, at 2796.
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

// The body is read only after the length word and the file size have both been found large enough.
// A body longer than 2848 bytes is accepted, but only its first 2848 are kept and decoded; the
// trailing word is returned as read, without being compared.
ControlFileContent readControlFileHead(int fd, const std::string& path, std::int64_t size) {
  ControlFileContent c;
  unsigned char head[5] = {};
  const std::size_t got = readFileAt(fd, path, 0, head, sizeof head);
  if (size < 4 || got < 4)
    throw DataError(path, 0,
                    size == 0 ? "empty file: no record"
                              : "no length word: the file holds " + std::to_string(size) + " bytes");
  c.bodyBytes = wordAt(head);
  if (c.bodyBytes < 0)
    throw DataError(path, 0,
                    "leading length word " + std::to_string(c.bodyBytes) +
                        ": a chained record, which a control file never holds");
  // This has to come before the minimum-length test, which would report a one-byte body merely as
  // too short.
  if (c.bodyBytes == 1 && got >= 5 && head[4] == 0x1a)
    throw DataError(path, 0, "an end-file record where the control record should be");
  if (c.bodyBytes < static_cast<std::int32_t>(kControlBodyBytes))
    throw DataError(
        path, 0,
        "record body of " + std::to_string(c.bodyBytes) + " bytes, fewer than the 2848 of a control record");
  // Widened before the addition, because a length word near the 32-bit maximum would overflow with
  // the 8 bytes of the two length words.
  const std::int64_t recordEnd = std::int64_t{c.bodyBytes} + 8;
  if (size < recordEnd)
    throw DataError(path, size,
                    "record cut short: its length words announce " + std::to_string(c.bodyBytes) +
                        " body bytes, " + std::to_string(recordEnd) +
                        " bytes in all, but the file ends here");
  unsigned char trailing[4];
  const std::int64_t trailingAt = 4 + std::int64_t{c.bodyBytes};
  if (readFileAt(fd, path, 4, c.body, kControlBodyBytes) != kControlBodyBytes ||
      readFileAt(fd, path, trailingAt, trailing, 4) != 4)
    throw DataError(path, -1, "the file became shorter while it was read");
  c.trailingWord = wordAt(trailing);
  c.bytesAfterRecord = size - recordEnd;
  decodeControlBody(c.body, c.record);
  return c;
}

ControlFileContent loadControlFile(const std::string& path) {
  const ReadOnlyFile file(path);
  return readControlFileHead(file.fd, path, file.size);
}

// Plain DECKJ yields the whole array, 2772 bytes wide, while DECKJ[i] counts from 1 and yields one
// element: DECKJ[693] is at 24 + 4 * 692 = 2792.
std::optional<ItemLocation> controlItemLocation(std::string_view name) {
  for (const NamedItem& it : kItems)
    if (name == it.name) return it.location;
  constexpr std::string_view kDeckj = "DECKJ[";
  if (name.size() > kDeckj.size() + 1 && name.substr(0, kDeckj.size()) == kDeckj && name.back() == ']') {
    const std::string_view index = name.substr(kDeckj.size(), name.size() - kDeckj.size() - 1);
    int i = 0;
    auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), i);
    // The number must fill the brackets, so DECKJ[3x] is refused just like DECKJ[0].
    if (ec == std::errc{} && end == index.data() + index.size() && i >= 1 && i <= kDeckjCount)
      return ItemLocation{24 + 4 * static_cast<std::size_t>(i - 1), 4, true};
  }
  return std::nullopt;
}

// Assignments apply in order, so a later one for the same item wins. A throw leaves the earlier
// ones already in body, which is why callers pass a scratch array or a copy.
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
    // The width test turns away DECKJ without an index, the one entry wider than 8 bytes.
    if (!at || at->width > 8)
      throw UsageError(name == "DECKJ" ? "DECKJ takes an index: DECKJ[i]=VALUE with i from 1 to 693"
                                       : "unknown item '" + std::string(name) + "'");
    // strtod cannot make a signalling NaN: its bits go in directly.
    if (at->real && at->width == 4) {
      if (const std::optional<float> v = parseSignallingNanFloat(value)) {
        std::memcpy(body + at->offset, &*v, 4);
        // The record must follow the body, since the next assignment starts from it.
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

// Returns true only when it created the file; an existing file gives false, whether or not a byte
// changed.
bool setControlItems(const std::string& path, const std::vector<std::string>& assignments) {
  {
    // A bad assignment is a usage error whatever the file holds.
    unsigned char scratch[kControlBodyBytes] = {};
    assignControlItems(scratch, assignments);
  }
  // A second pass only when the file appeared while it was being created.
  for (int pass = 0;; ++pass) {
    LockedFile file(path);
    if (!file.missing()) {
      const ControlFileContent c = readControlFileHead(file.fd, path, file.size);
      unsigned char body[kControlBodyBytes];
      std::memcpy(body, c.body, sizeof body);
      assignControlItems(body, assignments);
      // One write from the first changed byte to the last: the length words
      // and every byte around the named items stay as they are.
      std::size_t first = 0;
      while (first < kControlBodyBytes && body[first] == c.body[first]) ++first;
      // Besides sparing a needless write, this guarantees a differing byte, at which the backward
      // scan below stops.
      if (first == kControlBodyBytes) return false;
      std::size_t last = kControlBodyBytes - 1;
      while (body[last] == c.body[last]) --last;
      // The 4 skips the leading length word. Changes to IFVAC and IFPRED go out as one span, with
      // the equal bytes between them rewritten unchanged.
      file.writeAt(4 + static_cast<std::int64_t>(first), body + first, last - first + 1);
      return false;
    }
    struct stat st {};
    // lstat does not follow links, so it succeeds on a link whose target is missing.
    if (::lstat(path.c_str(), &st) == 0)
      throw DataError(path, -1, "a symbolic link to a file that does not exist");
    if (pass > 0) throw DataError(path, -1, "the file was removed while it was being created");

    unsigned char body[kControlBodyBytes] = {};
    assignControlItems(body, assignments);
    unsigned char word[4];
    // Low byte first, as wordAt reads it: 2848 is 0x0B20, written 20 0B 00 00.
    for (std::size_t i = 0; i < 4; ++i) word[i] = static_cast<unsigned char>(kControlBodyBytes >> (8 * i));
    PendingFile created(path, 0666);
    created.write(word, 4);
    created.write(body, sizeof body);
    created.write(word, 4);
    // If the path was taken meanwhile, the next pass opens that file and edits it instead of
    // replacing it.
    if (created.commit(PendingFile::Placement::OnlyIfAbsent)) return true;
  }
}

}  // namespace varnel::toolkit
