#include "io/sequential_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "io/file_replacement.h"
#include "io/held_output.h"
#include "io/unit_hint_names.h"
#include "io/whole_records.h"
#include "runtime/failure.h"
#include "runtime/file_io.h"

namespace varnel {

std::size_t totalLength(RecordItems items) {
  std::size_t n = 0;
  for (const RecordItem& i : items) n += i.length;
  return n;
}

namespace {

std::int64_t gSubrecordLimit = kSubrecordLimit;

// The numbered failure of a framing fault; 0 for none.
Message failureOf(FramingFault fault) {
  switch (fault) {
    case FramingFault::None: return Message{};
    case FramingFault::NoRecord:
    case FramingFault::EndFileRecord: return kEndOfFileDuringRead;
    case FramingFault::CutShort: return kReadError;
    case FramingFault::BodyTooShort: return kInputRequiresTooMuchData;
  }
  return Message{};
}

[[noreturn]] __attribute__((noinline)) void failOnFraming(Message number, const UnitConnection& c) {
  if (!hasHint(number, c.unit)) reportFailure(number, c.unit, c.fileName(), 0);
  // A file of another kind where a record was wanted: the hint says what it
  // looks like.
  HintNames names;
  addGivenName(names, c.unit);
  addFileLooks(names, c);
  reportFailure(number, c.unit, c.fileName(), 0, names.view());
}

void failOn(FramingFault fault, const UnitConnection& c) {
  if (Message number = failureOf(fault)) failOnFraming(number, c);
}

void checkSequential(const UnitConnection& c) {
  if (c.form == Form::Formatted) reportFailure(kUnformattedOnFormattedUnit, c.unit, c.fileName(), 0);
  if (c.access == Access::Direct) reportFailure(kSequentialOnDirectUnit, c.unit, c.fileName(), 0);
}

// Copies body bytes into the items in list order.
struct ItemCursor {
  RecordItems items;
  std::size_t index = 0;
  std::size_t within = 0;
  std::size_t remaining;

  explicit ItemCursor(RecordItems i) : items(i), remaining(totalLength(i)) {}

  void fill(const unsigned char* p, std::size_t n) {
    while (n > 0 && index < items.size()) {
      const RecordItem& it = items[index];
      std::size_t room = it.length - within;
      std::size_t k = std::min(room, n);
      std::memcpy(static_cast<unsigned char*>(it.address) + within, p, k);
      p += k;
      n -= k;
      within += k;
      remaining -= k;
      if (within == it.length) {
        ++index;
        within = 0;
      }
    }
  }
};

// The items laid end to end form the body.
void gatherItems(RecordItems items, unsigned char* body) {
  std::size_t at = 0;
  for (const RecordItem& it : items) {
    if (it.length > 0) std::memcpy(body + at, it.address, it.length);
    at += it.length;
  }
}

std::int64_t fileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// Reads the body and trailing word of one subrecord of n body bytes that
// starts at `offset`, handing the first `take` bytes to the cursor. Returns
// the bytes of the region (body plus trailing word) that the file holds.
std::int64_t readSubrecordBody(UnitConnection& c, std::int64_t offset, std::int64_t n,
                               std::size_t take, ItemCursor& cursor, unsigned char& firstByte) {
  const std::int64_t region = n + 4;
  std::vector<unsigned char> staging(std::max<std::size_t>(take, 1));
  std::size_t want = n > 0 ? std::max<std::size_t>(take, 1) : 0;
  TransferResult r = readFully(c.descriptor, c.seekable, offset, staging.data(), want);
  if (r.error != 0) reportFailure(kReadError, c.unit, c.fileName(), r.error);
  if (r.bytes > 0) firstByte = staging[0];
  cursor.fill(staging.data(), std::min(r.bytes, take));
  if (r.bytes < want) return static_cast<std::int64_t>(r.bytes);

  std::int64_t got = static_cast<std::int64_t>(want);
  if (c.seekable) {
    unsigned char trailer[4];
    TransferResult t = readFully(c.descriptor, true, offset + n, trailer, 4);
    if (t.error != 0) reportFailure(kReadError, c.unit, c.fileName(), t.error);
    if (t.bytes == 4) return region;
    return std::clamp<std::int64_t>(fileSize(c.descriptor) - offset, got, region);
  }
  // A stream cannot skip: read what no item takes, then the trailing word.
  unsigned char scratch[4096];
  std::int64_t left = region - got;
  while (left > 0) {
    std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof scratch));
    TransferResult t = readFully(c.descriptor, false, 0, scratch, k);
    if (t.error != 0) reportFailure(kReadError, c.unit, c.fileName(), t.error);
    got += static_cast<std::int64_t>(t.bytes);
    left -= static_cast<std::int64_t>(t.bytes);
    if (t.bytes < k) break;
  }
  return got;
}

// A record written over existing bytes (the control record after its
// rewind) keeps a copy of what it replaces, so that a write failing half way
// can put the old record back instead of leaving a mixed one.
struct Overwritten {
  std::vector<unsigned char> bytes;
  bool saved = false;
};

Overwritten saveOverwritten(const UnitConnection& c, std::size_t framed) {
  Overwritten o;
  if (c.access == Access::Append || !c.seekable || framed > (1u << 20)) return o;
  o.bytes.resize(framed);
  TransferResult r = readFully(c.descriptor, true, c.offset, o.bytes.data(), framed);
  // A file that cannot be read back now is not written over either.
  if (r.error != 0) reportFailure(kReadError, c.unit, c.fileName(), r.error);
  o.bytes.resize(r.bytes);
  o.saved = true;
  return o;
}

void restoreOverwritten(const UnitConnection& c, const Overwritten& o, std::size_t framed) {
  if (!o.saved) return;
  TransferResult r = writeFully(c.descriptor, true, c.offset, o.bytes.data(), o.bytes.size());
  if (r.error == 0 && o.bytes.size() < framed)
    (void)::ftruncate(c.descriptor, static_cast<off_t>(c.offset + static_cast<std::int64_t>(o.bytes.size())));
}

// The end of a write whose first `r.bytes` are in the file: the rest, then
// the failure of either.
void completeWrite(UnitConnection& c, const unsigned char* out, std::size_t framed, const Overwritten& old,
                   TransferResult r) {
  if (r.error == 0 && r.bytes < framed) {
    const TransferResult rest = writeFully(c.descriptor, c.seekable, c.offset + static_cast<std::int64_t>(r.bytes),
                                           out + r.bytes, framed - r.bytes);
    r.bytes += rest.bytes;
    r.error = rest.error;
  }
  if (r.error != 0) {
    if (r.bytes > 0 && c.seekable) {
      if (c.access == Access::Append) {
        // A torn record at the end of an appended file would be read as
        // garbage later: cut it back to where the record began.
        cutToWholeRecords(c.descriptor, c.offset, r.bytes, framed);
      } else {
        restoreOverwritten(c, old, framed);
      }
    }
    reportFailure(kWriteError, c.unit, c.fileName(), r.error);
  }
  c.offset += static_cast<std::int64_t>(framed);

  // A file that already ends where the record does is not cut: a truncate
  // is a journalled change of the file even when it changes nothing, and
  // the control file, rewritten at every run's end, mostly is one record.
  if (c.truncateOnNextWrite) {
    if (fileSize(c.descriptor) != c.offset && ::ftruncate(c.descriptor, static_cast<off_t>(c.offset)) != 0 &&
        errno != EINVAL) {
      reportFailure(kWriteError, c.unit, c.fileName(), errno);
    }
    c.truncateOnNextWrite = false;
  }
}

void writeOut(UnitConnection& c, const unsigned char* out, std::size_t framed) {
  c.appending = framed;
  const Overwritten old = saveOverwritten(c, framed);
  completeWrite(c, out, framed, old, TransferResult{});
}

void emitRecord(UnitConnection& c, const unsigned char* out, std::size_t framed) {
  if (c.held == nullptr || !holdRecord(*c.held, c.offset, out, framed)) writeOut(c, out, framed);
}

}  // namespace

void holdOutput(UnitConnection& c, std::size_t capacity) {
  // A unit that cannot be written keeps failing at its first write.
  if (capacity == 0 || c.held != nullptr || c.readOnly || c.form != Form::Unformatted || c.access == Access::Direct)
    return;
  c.held = newHeldOutput(c.unit, c.name, c.descriptor, c.seekable, capacity);
  // The size was asked for; running without it would hide that it cannot be had.
  if (c.held == nullptr) reportFailure(kInsufficientMemory, c.unit, c.fileName(), 0);
}

void writeRecordBody(UnitConnection& c, const void* body, std::size_t n) {
  if (c.readOnly) reportFailure(kWriteToReadOnlyFile, c.unit, c.fileName(), 0);
  checkSequential(c);
  if (static_cast<std::int64_t>(n) > gSubrecordLimit || n > 4096) {
    const RecordItem items[] = {{const_cast<void*>(body), n}};
    writeRecord(c, items);
    return;
  }
  unsigned char out[4096 + 8];
  frameSingleSubrecord(body, n, out);
  emitRecord(c, out, n + 8);
}

bool appendsPlainly(const UnitConnection& c, std::size_t n) {
  return c.held == nullptr && !c.readOnly && c.form == Form::Unformatted && c.access == Access::Append &&
         !c.truncateOnNextWrite && static_cast<std::int64_t>(n) <= gSubrecordLimit && n <= 4096;
}

void finishFramedRecord(UnitConnection& c, const unsigned char* framed, std::size_t bytes, ssize_t put) {
  TransferResult r;
  if (put > 0) {
    r.bytes = static_cast<std::size_t>(put);
  } else if (put == 0) {
    r.error = ENOSPC;  // as writeFully: a write that moves nothing
  } else if (errno != EINTR) {
    r.error = errno;
  }
  completeWrite(c, framed, bytes, Overwritten{}, r);
}

void readRecord(int unit, RecordItems items) {
  UnitConnection& c = unitForRecordIO(unit);
  checkSequential(c);

  ItemCursor cursor(items);
  std::int64_t offset = c.offset;
  for (;;) {
    unsigned char word[kLengthWordBytes];
    TransferResult w = readFully(c.descriptor, c.seekable, offset, word, sizeof word);
    if (w.error != 0) reportFailure(kReadError, c.unit, c.fileName(), w.error);
    failOn(leadingWordFault(w.bytes), c);

    const LeadingWord lead = decodeLeadingWord(word);
    const std::int64_t n = lead.bodyBytes;
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::int64_t>(n, static_cast<std::int64_t>(cursor.remaining)));

    unsigned char firstByte = 0;
    std::int64_t got = readSubrecordBody(c, offset + 4, n, take, cursor, firstByte);
    failOn(subrecordFault(n, got, firstByte), c);

    offset += n + 8;
    c.offset = offset;
    if (cursor.remaining == 0) break;
    failOn(chainFault(lead, cursor.remaining), c);
  }
}

void writeRecord(int unit, RecordItems items) { writeRecord(unitForRecordIO(unit), items); }

void writeRecord(UnitConnection& c, RecordItems items) {
  if (c.readOnly) reportFailure(kWriteToReadOnlyFile, c.unit, c.fileName(), 0);
  checkSequential(c);

  const std::size_t n = totalLength(items);
  const std::size_t framed = framedBytes(static_cast<std::int64_t>(n), gSubrecordLimit);
  unsigned char smallBody[8192], smallOut[8192 + 8];
  std::vector<unsigned char> largeBody, largeOut;
  unsigned char* body = smallBody;
  unsigned char* out = smallOut;
  if (n > sizeof smallBody) {
    largeBody.resize(n);
    body = largeBody.data();
  }
  if (framed > sizeof smallOut) {
    largeOut.resize(framed);
    out = largeOut.data();
  }
  gatherItems(items, body);
  frameBody(body, n, out, gSubrecordLimit);
  emitRecord(c, out, framed);
}

bool replaceWithRecord(int unit, RecordItems items) {
  UnitConnection& c = unitForRecordIO(unit);
  // A read-only unit fails as its write in place would.
  if (c.readOnly) reportFailure(kWriteToReadOnlyFile, c.unit, c.fileName(), 0);
  checkSequential(c);
  const std::size_t n = totalLength(items);
  std::vector<unsigned char> body(n), out(framedBytes(static_cast<std::int64_t>(n), gSubrecordLimit));
  gatherItems(items, body.data());
  frameBody(body.data(), n, out.data(), gSubrecordLimit);
  return replaceUnitFile(c, out.data(), out.size());
}

void rewind(int unit) {
  UnitConnection* c = findUnit(unit);
  if (c == nullptr) return;
  if (c->held != nullptr)
    if (int err = writeHeldOutput(*c->held)) reportFailure(kWriteError, c->unit, c->fileName(), err);
  if (::lseek(c->descriptor, 0, SEEK_SET) < 0) reportFailure(kRewindError, c->unit, c->fileName(), errno);
  c->offset = 0;
  c->truncateOnNextWrite = true;
}

void setSubrecordLimitForTesting(std::int64_t limit) { gSubrecordLimit = limit; }

}  // namespace varnel
