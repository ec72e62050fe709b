#include "io/record_file_end.h"

#include "formats/record_framing.h"
#include "runtime/failure.h"
#include "runtime/file_io.h"

namespace varnel {
namespace {

// The length word at `offset`; a file that is shorter than it was at the
// connection has lost bytes under the run, and the read is cut short.
void readWord(const UnitConnection& c, std::int64_t offset, unsigned char* word) {
  const TransferResult r = readFully(c.descriptor, true, offset, word, kLengthWordBytes);
  if (r.error != 0 || r.bytes != kLengthWordBytes) reportFailure(kReadError, c.unit, c.fileName(), r.error);
}

}  // namespace

bool endsOnWholeRecord(const UnitConnection& c) {
  if (!c.seekable || c.offset == 0) return true;
  if (c.offset < static_cast<std::int64_t>(2 * kLengthWordBytes)) return false;
  unsigned char word[kLengthWordBytes];
  readWord(c, c.offset - static_cast<std::int64_t>(kLengthWordBytes), word);
  const TrailingWord trailing = decodeTrailingWord(word);
  // Zero bytes frame empty records: what a crash leaves where the file's
  // size reached the disk and its data did not. No run writes one.
  if (trailing.bodyBytes == 0) return false;
  const std::int64_t start = lastSubrecordStart(c.offset, trailing);
  if (start < 0) return false;
  readWord(c, start, word);
  return endsRecord(decodeLeadingWord(word), trailing);
}

}  // namespace varnel
