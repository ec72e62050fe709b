// Control files as the companion tool sees them: the record varnel reads,
// what else the file holds, and edits that change only the named items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/control_record.h"

namespace varnel::toolkit {

struct ControlFileContent {
  ControlRecord record;           // the first 2848 body bytes of record 1
  std::string bytes;              // the whole file
  std::int32_t bodyBytes = 0;     // the leading length word of record 1
  std::int32_t trailingWord = 0;  // as found; varnel does not compare it
  std::int64_t bytesAfterRecord = 0;
};

// Throws DataError (file and offset) when varnel could not read the record:
// no length word, a chained record, a body shorter than 2848 bytes, or a
// record cut short by the end of the file.
ControlFileContent loadControlFile(const std::string& path);

// Where an item lies in the body: any of the 15 names, DECKJ as DECKJ[i]
// with i from 1 to 693 (DECKJ alone: the whole block).
struct ItemLocation {
  std::size_t offset = 0;
  std::size_t width = 0;
  bool real = false;
};
std::optional<ItemLocation> controlItemLocation(std::string_view name);

// The body after NAME=VALUE assignments: only the bytes of the named items
// change. Values as make-control reads them, plus "[-]snan(0xP)" for a
// signalling NaN. Throws UsageError.
void assignControlItems(unsigned char (&body)[kControlBodyBytes],
                        const std::vector<std::string>& assignments);

// Creates the file (one record, items not named are zero) or edits the body
// of its first record in place, every other byte kept; the file is replaced
// as a whole (replaceFile). Refuses a file locked by a run. Returns true when
// it created the file. Throws UsageError or DataError.
bool setControlItems(const std::string& path, const std::vector<std::string>& assignments);

}  // namespace varnel::toolkit
