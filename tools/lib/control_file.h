// Control files for the varnel-tool commands, the tests and the demo: the one
// loader, the one writer and the one parser of NAME=VALUE assignments. The
// layout is formats/control_record.h's; the framing formats/record_framing.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "formats/control_record.h"

namespace varnel::toolkit {

struct ControlFileContent {
  ControlRecord record;                   // decoded from `body`
  unsigned char body[kControlBodyBytes];  // the first 2848 body bytes of record 1, as stored
  std::int32_t bodyBytes = 0;             // the leading length word of record 1
  std::int32_t trailingWord = 0;          // as found
  std::int64_t bytesAfterRecord = 0;
};

// Reads no more of the file than varnel does, whatever its size: the leading
// length word, the first 2848 body bytes and the trailing length word.
//
// The trailing word follows varnel's rule: it must be in the file, but its
// value is not compared with the leading word, so a record whose words
// differ loads (trailingWord tells; `control show` notes it). Throws
// DataError (file and offset) where varnel could not read the record: no
// length word, an end-file record, a body shorter than 2848 bytes, or a
// record cut short by the end of the file; and for a chained record
// (negative leading word), which varnel would read across its subrecords
// but which no control file is meant to hold.
ControlFileContent loadControlFile(const std::string& path);
// The same from a file already open (`size` bytes long).
ControlFileContent readControlFileHead(int fd, const std::string& path, std::int64_t size);

// The body after NAME=VALUE assignments, applied in order: only the bytes of
// the named items change. NAME is any of the 15 item names, DECKJ as
// DECKJ[i] with i from 1 to 693. Integers are decimal (a leading '+'
// allowed) and range-checked; reals are read exactly rounded, "nan(0xP)",
// "[-]snan(0xP)", "inf", "-0" and hexadecimal forms included; underflow is
// accepted, overflow not. Throws UsageError.
void assignControlItems(unsigned char (&body)[kControlBodyBytes],
                        const std::vector<std::string>& assignments);

// Writes `path` as one record holding `record`, replacing its contents in
// place (for tests and demos; unlike setControlItems, a reader may see the
// file half written). Throws DataError.
void writeControlFile(const std::string& path, const ControlRecord& record);

// The bytes of a control file holding `record` alone, as writeControlFile
// writes them, for a caller that stores them its own way.
std::string controlFileBytes(const ControlRecord& record);

// The same with the record from the assignments alone (items not named are
// zero), as a new file that replaces `path` whole (PendingFile). Throws
// UsageError, with nothing written, or DataError.
void makeControlFile(const std::string& path, const std::vector<std::string>& assignments);

// Creates the file (as makeControlFile, but never over a file that appears
// meanwhile), fills an existing empty file with the record of the
// assignments alone, or edits the body of its first record, every other
// byte kept. Filling and editing are done under the lock a run takes
// (LockedFile) from before the file is read until the written bytes are on
// disk, so that a run either fails to connect the file or reads the new
// record, and a run (or another command) holding the file makes the
// command fail with nothing changed. The filled or edited file replaces the
// old one whole (LockedFile::replaceEdited), so that a power loss leaves
// the old record or the new one; where it cannot (other hard links, an
// owner or mode the new file cannot take, a directory that refuses it) the
// change is one write in place, flushed. Returns true when it created the
// file or filled it. Throws UsageError or DataError. `vet` (may be empty)
// sees the record about to be written and may throw to leave the file as
// it is.
bool setControlItems(const std::string& path, const std::vector<std::string>& assignments,
                     const std::function<void(const ControlRecord&)>& vet = {});

}  // namespace varnel::toolkit
