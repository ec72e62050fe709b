#include "io/held_output.h"

#include <unistd.h>

#include <cstdlib>

#include "io/units.h"
#include "runtime/failure.h"
#include "runtime/file_io.h"

namespace varnel {

void holdOutput(UnitConnection& c, std::size_t capacity) {
  // A unit that cannot be written keeps failing at its first write.
  if (capacity == 0 || c.held.records != nullptr || c.readOnly || c.form != Form::Unformatted ||
      c.access == Access::Direct)
    return;
  c.held.records = static_cast<unsigned char*>(std::malloc(capacity));
  // The size was asked for; running without it would hide that it cannot be had.
  if (c.held.records == nullptr) reportFailure(41, c.unit, c.fileName(), 0);
  c.held.capacity = capacity;
  c.held.bytes = 0;
  c.held.recordSize = 0;
}

bool holdRecord(UnitConnection& c, const unsigned char* framed, std::size_t n) {
  HeldOutput& held = c.held;
  if (held.records == nullptr) return false;
  if (held.bytes + n > held.capacity) {
    if (int err = writeHeldOutput(c)) reportFailure(38, c.unit, c.fileName(), err);
  }
  if (n > held.capacity) return false;
  const std::size_t at = held.bytes;
  std::memcpy(held.records + at, framed, n);
  detail::countHeld(held, c.offset, at, n);
  return true;
}

int writeHeldOutput(UnitConnection& c) {
  HeldOutput& held = c.held;
  const std::size_t n = held.bytes;
  if (n == 0) return 0;
  const std::int64_t start = held.start;
  TransferResult r = writeFully(c.descriptor, c.seekable, start, held.records, n);
  if (r.error != 0 && c.seekable && r.bytes > 0) {
    const std::size_t size = held.recordSize;
    const std::size_t whole = size ? r.bytes / size * size : 0;
    (void)::ftruncate(c.descriptor, static_cast<off_t>(start + static_cast<std::int64_t>(whole)));
  }
  // Never written twice, also not by a handler; the next record held sets
  // the start anew.
  held.bytes = 0;
  return r.error;
}

void discardHeldOutput(HeldOutput& held) {
  std::free(held.records);
  held = HeldOutput{};
}

std::size_t parseHeldSize(const char* value) {
  if (value == nullptr || *value < '0' || *value > '9') return 0;
  char* end = nullptr;
  unsigned long long n = std::strtoull(value, &end, 10);
  if (end == value) return 0;
  unsigned long long scale = 1;
  if (*end == 'K' || *end == 'k') {
    scale = 1024;
    ++end;
  } else if (*end == 'M' || *end == 'm') {
    scale = 1024 * 1024;
    ++end;
  }
  if (*end != '\0' || n > (1ull << 40) / scale) return 0;
  return static_cast<std::size_t>(n * scale);
}

}  // namespace varnel
