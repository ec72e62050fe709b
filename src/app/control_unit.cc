#include "app/control_unit.h"

#include <array>

#include "io/record_item.h"
#include "io/sequential_file.h"

namespace varnel {
namespace {

// One item per entry of the layout table, DECKJ as one block. The record in
// memory holds each item at its body offset (checked with the table).
std::array<RecordItem, kControlItemCount> itemsOf(const ControlRecord& record) {
  auto* base = reinterpret_cast<unsigned char*>(const_cast<ControlRecord*>(&record));
  std::array<RecordItem, kControlItemCount> items{};
  for (std::size_t i = 0; i < kControlItemCount; ++i)
    items[i] = {base + kControlItems[i].offset, kControlItems[i].width};
  return items;
}

}  // namespace

void readControlRecord(int unit, ControlRecord& record) {
  const auto items = itemsOf(record);
  readRecord(unit, items);
}

void writeControlRecord(int unit, const ControlRecord& record) {
  const auto items = itemsOf(record);
  writeRecord(unit, items);
}

bool replaceControlFile(int unit, const ControlRecord& record) {
  const auto items = itemsOf(record);
  return replaceWithRecord(unit, items);
}

}  // namespace varnel
