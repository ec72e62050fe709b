/*
 * Looks up items and scalars of the control record by name, and converts the record to and from
 * its file bytes. Both jobs are driven by kControlItems. The compile-time check proves that the
 * struct in memory has the table's offsets and total size, so the codec can address both sides
 * with one offset. Name lookups return pointers into that table, which lives as long as the
 * program.
 */
#include "formats/control_record.h"

#include <charconv>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "formats/little_endian.h"

namespace varnel {
namespace {

static_assert(sizeof(float) == 4 && sizeof(double) == 8);
static_assert(std::is_standard_layout_v<ControlRecord>);

// The record in memory follows the table: each member at its body offset.
// The codec below relies on it to find an item's value by its offset.
constexpr bool membersAtTheirOffsets() {
  // Listed in the table's order, since entry i is compared with kControlItems[i].
  constexpr std::size_t members[] = {
      offsetof(ControlRecord, NLINES), offsetof(ControlRecord, LENGTH),  offsetof(ControlRecord, IFVAC),
      offsetof(ControlRecord, IFNLTE), offsetof(ControlRecord, N19),     offsetof(ControlRecord, TURBV),
      offsetof(ControlRecord, DECKJ),  offsetof(ControlRecord, IFPRED),  offsetof(ControlRecord, WLBEG),
      offsetof(ControlRecord, WLEND),  offsetof(ControlRecord, RESOLU),  offsetof(ControlRecord, RATIO),
      offsetof(ControlRecord, RATIOLG), offsetof(ControlRecord, CUTOFF), offsetof(ControlRecord, LINOUT)};
  static_assert(std::size(members) == kControlItemCount);
  std::size_t end = 0;
  // An item must begin where the one before it ended: DECKJ at 24 takes 4 * 693 = 2772 bytes, so
  // IFPRED must lie at 2796.
  for (std::size_t i = 0; i < kControlItemCount; ++i) {
    const ControlItem& it = kControlItems[i];
    if (it.offset != end || members[i] != it.offset || it.width != it.count * it.elementWidth()) return false;
    if (it.elementWidth() != (it.kind == ItemKind::Real64 ? 8u : 4u)) return false;
    end = it.offset + it.width;
  }
  return end == kControlBodyBytes && sizeof(ControlRecord) == kControlBodyBytes;
}
static_assert(membersAtTheirOffsets());

template <typename T>
void copyElementOut(const unsigned char* from, unsigned char* to) {
  T v;
  std::memcpy(&v, from, sizeof v);
  storeLe(to, v);
}

template <typename T>
void copyElementIn(const unsigned char* from, unsigned char* to) {
  const T v = loadLe<T>(from);
  std::memcpy(to, &v, sizeof v);
}

// One walk serves both directions: `from` and `to` swap roles while the offsets stay the same. It
// goes by element, not by item, because byte order belongs to the single number.
template <bool Encode>
void transcode(const unsigned char* from, unsigned char* to) {
  for (const ControlItem& it : kControlItems) {
    for (std::size_t k = 0; k < it.count; ++k) {
      const std::size_t at = it.offset + k * it.elementWidth();
      switch (it.kind) {
        case ItemKind::Int32:
          Encode ? copyElementOut<std::int32_t>(from + at, to + at) : copyElementIn<std::int32_t>(from + at, to + at);
          break;
        case ItemKind::Real32:
          Encode ? copyElementOut<float>(from + at, to + at) : copyElementIn<float>(from + at, to + at);
          break;
        case ItemKind::Real64:
          Encode ? copyElementOut<double>(from + at, to + at) : copyElementIn<double>(from + at, to + at);
          break;
      }
    }
  }
}

}  // namespace

const ControlItem* findControlItem(std::string_view name) {
  for (const ControlItem& it : kControlItems)
    if (it.name == name) return &it;
  return nullptr;
}

// "DECKJ[693]" has its bracket at 5 and the index text "693", which gives offset 24 + 692 * 4 =
// 2792 and width 4, just before IFPRED.
std::optional<ControlElement> findControlElement(std::string_view name) {
  if (const ControlItem* it = findControlItem(name))
    return it->isArray() ? std::nullopt : std::optional(ControlElement{it, it->offset, it->width});
  const std::size_t open = name.find('[');
  // At least one character must stand between the brackets, which also keeps the index length
  // computed below from wrapping.
  if (open == std::string_view::npos || open == 0 || name.size() < open + 3 || name.back() != ']')
    return std::nullopt;
  const ControlItem* it = findControlItem(name.substr(0, open));
  if (it == nullptr || !it->isArray()) return std::nullopt;
  const std::string_view index = name.substr(open + 1, name.size() - open - 2);
  std::size_t i = 0;
  const auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), i);
  // from_chars stops at the first non-digit, takes no sign or leading space, and reports overflow
  // in `ec`. Ruling out 0 keeps i - 1 from wrapping.
  if (ec != std::errc{} || end != index.data() + index.size() || i < 1 || i > it->count) return std::nullopt;
  return ControlElement{it, it->offset + (i - 1) * it->elementWidth(), it->elementWidth()};
}

void encodeControlBody(const ControlRecord& record, unsigned char (&body)[kControlBodyBytes]) {
  transcode<true>(reinterpret_cast<const unsigned char*>(&record), body);
}

void decodeControlBody(const unsigned char (&body)[kControlBodyBytes], ControlRecord& record) {
  transcode<false>(body, reinterpret_cast<unsigned char*>(&record));
}

}  // namespace varnel
