// The single record of the control file: the window, the grid step, the
// choice of air or vacuum and the running line count. kControlItems is the
// one statement of its layout; the run's item list, the body codec and the
// tools' names and offsets all derive from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace varnel {

inline constexpr int kDeckjCount = 693;
inline constexpr std::size_t kControlBodyBytes = 2848;
// The body between its two length words, as the control file holds it.
inline constexpr std::size_t kControlRecordBytes = kControlBodyBytes + 8;

struct ControlRecord {
  std::int32_t NLINES = 0;
  std::int32_t LENGTH = 0;
  std::int32_t IFVAC = 0;
  std::int32_t IFNLTE = 0;
  std::int32_t N19 = 0;
  float TURBV = 0;
  float DECKJ[kDeckjCount] = {};
  std::int32_t IFPRED = 0;
  double WLBEG = 0;
  double WLEND = 0;
  double RESOLU = 0;
  double RATIO = 0;
  double RATIOLG = 0;
  float CUTOFF = 0;
  std::int32_t LINOUT = 0;
};

enum class ItemKind { Int32, Real32, Real64 };

struct ControlItem {
  std::string_view name;
  std::size_t offset;  // in the body
  std::size_t width;   // bytes of the whole item
  ItemKind kind;
  std::size_t count;   // elements: 693 for DECKJ, else 1

  constexpr std::size_t elementWidth() const { return width / count; }
  constexpr bool isArray() const { return count > 1; }
};

// The 15 items in file order, with no gaps.
inline constexpr ControlItem kControlItems[] = {
    {"NLINES", 0, 4, ItemKind::Int32, 1},
    {"LENGTH", 4, 4, ItemKind::Int32, 1},
    {"IFVAC", 8, 4, ItemKind::Int32, 1},
    {"IFNLTE", 12, 4, ItemKind::Int32, 1},
    {"N19", 16, 4, ItemKind::Int32, 1},
    {"TURBV", 20, 4, ItemKind::Real32, 1},
    {"DECKJ", 24, 4 * kDeckjCount, ItemKind::Real32, kDeckjCount},
    {"IFPRED", 2796, 4, ItemKind::Int32, 1},
    {"WLBEG", 2800, 8, ItemKind::Real64, 1},
    {"WLEND", 2808, 8, ItemKind::Real64, 1},
    {"RESOLU", 2816, 8, ItemKind::Real64, 1},
    {"RATIO", 2824, 8, ItemKind::Real64, 1},
    {"RATIOLG", 2832, 8, ItemKind::Real64, 1},
    {"CUTOFF", 2840, 4, ItemKind::Real32, 1},
    {"LINOUT", 2844, 4, ItemKind::Int32, 1},
};
inline constexpr std::size_t kControlItemCount = std::size(kControlItems);

// The item of that exact name (DECKJ as the whole array), or nullptr.
const ControlItem* findControlItem(std::string_view name);

// One scalar the body holds: a scalar item by its name, or element i of
// DECKJ as "DECKJ[i]" with i from 1 to 693.
struct ControlElement {
  const ControlItem* item = nullptr;
  std::size_t offset = 0;
  std::size_t width = 0;
};
// nullopt for any other name, the bare array name included.
std::optional<ControlElement> findControlElement(std::string_view name);

// The body bytes of a record and back, item by item, every bit kept.
void encodeControlBody(const ControlRecord& record, unsigned char (&body)[kControlBodyBytes]);
void decodeControlBody(const unsigned char (&body)[kControlBodyBytes], ControlRecord& record);

}  // namespace varnel
