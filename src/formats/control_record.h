// The single record of the control file: the window, the grid step, the
// choice of air or vacuum and the running line count.
#pragma once

#include <cstdint>

namespace varnel {

inline constexpr int kDeckjCount = 693;
inline constexpr std::size_t kControlBodyBytes = 2848;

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

// One record of the 15 items in file order, through the record containers.
void readControlRecord(int unit, ControlRecord& record);
void writeControlRecord(int unit, const ControlRecord& record);

// The body bytes of a record, as the file holds them (little-endian host).
void encodeControlBody(const ControlRecord& record, unsigned char (&body)[kControlBodyBytes]);
void decodeControlBody(const unsigned char (&body)[kControlBodyBytes], ControlRecord& record);

}  // namespace varnel
