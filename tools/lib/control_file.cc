#include "lib/control_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string_view>

#include "formats/little_endian.h"
#include "formats/record_framing.h"
#include "lib/command_errors.h"
#include "lib/file_access.h"
#include "lib/file_kind.h"
#include "lib/value_text.h"

namespace varnel::toolkit {
namespace {

[[noreturn]] void badValue(std::string_view name, std::string_view text, const char* why) {
  throw UsageError(std::string(name) + ": " + why + ": '" + std::string(text) + "'");
}

template <typename Real>
Real realValue(std::string_view name, std::string_view text) {
  // strtod cannot make a signalling NaN: its bits are taken directly.
  std::optional<Real> snan;
  if constexpr (sizeof(Real) == 4) snan = parseSignallingNanFloat(text);
  else snan = parseSignallingNanDouble(text);
  if (snan) return *snan;
  Real v{};
  switch (parseReal(text, v)) {
    case ParseResult::Ok: return v;
    case ParseResult::Malformed: badValue(name, text, "not a number");
    case ParseResult::OutOfRange: badValue(name, text, "overflows");
  }
  return v;
}

std::int32_t integerValue(std::string_view name, std::string_view text) {
  std::int32_t v = 0;
  switch (parseInteger(text, v, true)) {
    case ParseResult::Ok: return v;
    case ParseResult::Malformed: badValue(name, text, "not an integer");
    case ParseResult::OutOfRange: badValue(name, text, "outside the 32-bit range");
  }
  return v;
}

void assignOne(unsigned char (&body)[kControlBodyBytes], const std::string& assignment) {
  const std::size_t eq = assignment.find('=');
  if (eq == std::string::npos) throw UsageError("expected NAME=VALUE, got '" + assignment + "'");
  const std::string_view name = std::string_view(assignment).substr(0, eq);
  const std::string_view text = std::string_view(assignment).substr(eq + 1);
  const std::optional<ControlElement> at = findControlElement(name);
  if (!at) {
    const ControlItem* array = findControlItem(name);
    if (array != nullptr)
      throw UsageError(std::string(name) + " takes an index: " + std::string(name) +
                       "[i]=VALUE with i from 1 to " + std::to_string(array->count));
    std::string items;
    for (const ControlItem& item : kControlItems)
      items += std::string(items.empty() ? "" : " ") + std::string(item.name) + (item.isArray() ? "[i]" : "");
    const std::string indices = "i from 1 to " + std::to_string(kDeckjCount);
    if (name.starts_with("DECKJ[") || name.starts_with("DECKJ("))
      throw UsageError("unknown item '" + std::string(name) + "': DECKJ[i] takes " + indices);
    throw UsageError("unknown item '" + std::string(name) + "'; the items are " + items + " (" + indices + ")");
  }
  unsigned char* p = body + at->offset;
  switch (at->item->kind) {
    case ItemKind::Int32: storeLe(p, integerValue(name, text)); break;
    case ItemKind::Real32: storeLe(p, realValue<float>(name, text)); break;
    case ItemKind::Real64: storeLe(p, realValue<double>(name, text)); break;
  }
}

// The body of a file made from the assignments alone.
void freshBody(unsigned char (&body)[kControlBodyBytes], const std::vector<std::string>& assignments) {
  std::memset(body, 0, kControlBodyBytes);
  assignControlItems(body, assignments);
}

// The one record a written control file holds.
void frameControlRecord(const unsigned char (&body)[kControlBodyBytes], unsigned char (&record)[kControlRecordBytes]) {
  frameBody(body, kControlBodyBytes, record);
}

// Replaces the file's contents in place: no temporary file, so that tests
// may write control files from several threads at once.
void replaceControlFile(const std::string& path, const unsigned char (&body)[kControlBodyBytes]) {
  unsigned char record[kControlRecordBytes];
  frameControlRecord(body, record);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(record), sizeof record);
  if (!out.flush()) throw DataError(path, -1, "cannot write the control file");
}

}  // namespace

ControlFileContent readControlFileHead(int fd, const std::string& path, std::int64_t size) {
  requireKind(fd, path, size, FileKind::Control);
  ControlFileContent c;
  unsigned char head[kLengthWordBytes + 1] = {};
  const std::size_t got = readFileAt(fd, path, 0, head, sizeof head);
  if (leadingWordFault(static_cast<std::size_t>(std::min<std::int64_t>(size, static_cast<std::int64_t>(got)))) !=
      FramingFault::None)
    throw DataError(path, 0,
                    size == 0 ? "empty file: no record"
                              : "no length word: the file holds " + std::to_string(size) + " bytes");
  c.bodyBytes = loadLe32(head);
  const LeadingWord lead = decodeLeadingWord(head);
  if (lead.continued)
    throw DataError(path, 0,
                    "leading length word " + std::to_string(c.bodyBytes) +
                        ": a chained record, which a control file never holds");
  if (got > kLengthWordBytes && isEndFileRecord(lead.bodyBytes, head[kLengthWordBytes]))
    throw DataError(path, 0, "an end-file record where the control record should be");
  if (lead.bodyBytes < static_cast<std::int64_t>(kControlBodyBytes))
    throw DataError(
        path, 0,
        "record body of " + std::to_string(c.bodyBytes) + " bytes, fewer than the 2848 of a control record");
  const std::int64_t recordEnd = lead.bodyBytes + 2 * static_cast<std::int64_t>(kLengthWordBytes);
  if (subrecordFault(lead.bodyBytes, size - static_cast<std::int64_t>(kLengthWordBytes), head[4]) !=
      FramingFault::None)
    throw DataError(path, size,
                    "record cut short: its length words announce " + std::to_string(c.bodyBytes) +
                        " body bytes, " + std::to_string(recordEnd) +
                        " bytes in all, but the file ends here");
  unsigned char trailing[kLengthWordBytes];
  const std::int64_t trailingAt = static_cast<std::int64_t>(kLengthWordBytes) + lead.bodyBytes;
  if (readFileAt(fd, path, 4, c.body, kControlBodyBytes) != kControlBodyBytes ||
      readFileAt(fd, path, trailingAt, trailing, 4) != 4)
    throw DataError(path, -1, "the file became shorter while it was read");
  c.trailingWord = loadLe32(trailing);
  c.bytesAfterRecord = size - recordEnd;
  decodeControlBody(c.body, c.record);
  return c;
}

ControlFileContent loadControlFile(const std::string& path) {
  const ReadOnlyFile file(path);
  return readControlFileHead(file.fd, path, file.size);
}

void assignControlItems(unsigned char (&body)[kControlBodyBytes],
                        const std::vector<std::string>& assignments) {
  for (const std::string& a : assignments) assignOne(body, a);
}

void writeControlFile(const std::string& path, const ControlRecord& record) {
  unsigned char body[kControlBodyBytes];
  encodeControlBody(record, body);
  replaceControlFile(path, body);
}

std::string controlFileBytes(const ControlRecord& record) {
  unsigned char body[kControlBodyBytes], bytes[kControlRecordBytes];
  encodeControlBody(record, body);
  frameControlRecord(body, bytes);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

void makeControlFile(const std::string& path, const std::vector<std::string>& assignments) {
  unsigned char body[kControlBodyBytes], record[kControlRecordBytes];
  freshBody(body, assignments);
  frameControlRecord(body, record);
  PendingFile file(path, 0666);
  file.write(record, sizeof record);
  file.commit(PendingFile::Placement::Replace);
}

bool setControlItems(const std::string& path, const std::vector<std::string>& assignments,
                     const std::function<void(const ControlRecord&)>& vet) {
  auto vetBody = [&](const unsigned char (&body)[kControlBodyBytes]) {
    if (!vet) return;
    ControlRecord r;
    decodeControlBody(body, r);
    vet(r);
  };
  {
    // A bad assignment is a usage error whatever the file holds.
    unsigned char scratch[kControlBodyBytes];
    freshBody(scratch, assignments);
  }
  // A second pass only when the file appeared while it was being created.
  for (int pass = 0;; ++pass) {
    LockedFile file(path);
    if (!file.missing() && file.size == 0) {
      // An empty file is one made to be filled (as a run's files are made
      // with touch or ': >'), under the lock like an edit, and replaced as
      // an edit is: the one write of the fill could leave a part of the
      // record after a power loss. In place it is one write that lengthens
      // the file, and a failed write cuts it back to empty.
      unsigned char body[kControlBodyBytes], record[kControlRecordBytes];
      freshBody(body, assignments);
      vetBody(body);
      frameControlRecord(body, record);
      if (!file.replaceEdited(0, record, sizeof record)) file.writeAt(0, record, sizeof record);
      return true;
    }
    if (!file.missing()) {
      const ControlFileContent c = readControlFileHead(file.fd, path, file.size);
      unsigned char body[kControlBodyBytes];
      std::memcpy(body, c.body, sizeof body);
      assignControlItems(body, assignments);
      vetBody(body);
      // From the first changed byte to the last: the length words and every
      // byte around the named items stay as they are. The changed bytes may
      // lie in different sectors, which a power loss can leave half
      // written: the edited copy replaces the file instead, where it can
      // stand for it. In place (one write, flushed) the lock still keeps a
      // run from reading it half done.
      std::size_t first = 0;
      while (first < kControlBodyBytes && body[first] == c.body[first]) ++first;
      if (first == kControlBodyBytes) return false;
      std::size_t last = kControlBodyBytes - 1;
      while (body[last] == c.body[last]) --last;
      const auto at = static_cast<std::int64_t>(kLengthWordBytes + first);
      if (!file.replaceEdited(at, body + first, last - first + 1)) file.writeAt(at, body + first, last - first + 1);
      return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
      throw DataError(path, -1, "a symbolic link to a file that does not exist");
    if (pass > 0) throw DataError(path, -1, "the file was removed while it was being created");

    unsigned char body[kControlBodyBytes], record[kControlRecordBytes];
    freshBody(body, assignments);
    vetBody(body);
    frameControlRecord(body, record);
    PendingFile created(path, 0666);
    created.write(record, sizeof record);
    if (created.commit(PendingFile::Placement::OnlyIfAbsent)) return true;
  }
}

}  // namespace varnel::toolkit
