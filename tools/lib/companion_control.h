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
  ControlRecord record;                   // decoded from `body`
  unsigned char body[kControlBodyBytes];  // the first 2848 body bytes of record 1, as stored
  std::int32_t bodyBytes = 0;             // the leading length word of record 1
  std::int32_t trailingWord = 0;          // as found; varnel does not compare it
  std::int64_t bytesAfterRecord = 0;
};

// Reads no more of the file than varnel does, whatever its size: the leading
// length word, the first 2848 body bytes and the trailing length word.
// Throws DataError (file and offset) when varnel could not read the record:
// no length word, a chained record, a body shorter than 2848 bytes, or a
// record cut short by the end of the file.
ControlFileContent loadControlFile(const std::string& path);
// The same from a file already open (`size` bytes long).
ControlFileContent readControlFileHead(int fd, const std::string& path, std::int64_t size);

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

// Creates the file (one record, items not named are zero; it appears whole,
// see PendingFile) or edits the body of its first record in place, every
// other byte kept. The edit is made under the lock a run takes (LockedFile)
// from before the record is read until the changed bytes are on disk, in one
// write, so that a run either fails to connect the file or reads the edited
// record, and a run holding the file makes the edit fail with nothing
// changed. Returns true when it created the file. Throws UsageError or
// DataError.
bool setControlItems(const std::string& path, const std::vector<std::string>& assignments);

}  // namespace varnel::toolkit
