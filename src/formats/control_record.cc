#include "formats/control_record.h"

#include <array>
#include <cstring>

#include "io/sequential_file.h"

namespace varnel {
namespace {

static_assert(sizeof(float) == 4 && sizeof(double) == 8);

std::array<RecordItem, 15> itemsOf(const ControlRecord& r) {
  auto& m = const_cast<ControlRecord&>(r);
  return {item(m.NLINES), item(m.LENGTH), item(m.IFVAC),  item(m.IFNLTE), item(m.N19),
          item(m.TURBV),  item(m.DECKJ),  item(m.IFPRED), item(m.WLBEG),  item(m.WLEND),
          item(m.RESOLU), item(m.RATIO),  item(m.RATIOLG), item(m.CUTOFF), item(m.LINOUT)};
}

}  // namespace

void readControlRecord(int unit, ControlRecord& record) {
  auto items = itemsOf(record);
  readRecord(unit, items);
}

void writeControlRecord(int unit, const ControlRecord& record) {
  auto items = itemsOf(record);
  writeRecord(unit, items);
}

void encodeControlBody(const ControlRecord& record, unsigned char (&body)[kControlBodyBytes]) {
  std::size_t at = 0;
  for (const RecordItem& it : itemsOf(record)) {
    std::memcpy(body + at, it.address, it.length);
    at += it.length;
  }
}

void decodeControlBody(const unsigned char (&body)[kControlBodyBytes], ControlRecord& record) {
  std::size_t at = 0;
  for (const RecordItem& it : itemsOf(record)) {
    std::memcpy(it.address, body + at, it.length);
    at += it.length;
  }
}

}  // namespace varnel
