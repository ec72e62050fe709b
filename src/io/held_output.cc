#include "io/held_output.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "runtime/failure.h"
#include "io/file_io.h"

namespace varnel {

void holdOutput(UnitConnection& c, std::size_t capacity) {
  // A unit that cannot be written keeps failing at its first write.
  if (capacity == 0 || c.held != nullptr || c.readOnly || c.form != Form::Unformatted ||
      c.access == Access::Direct)
    return;
  c.held = static_cast<unsigned char*>(std::malloc(capacity));
  // The size was asked for; running without it would hide that it cannot be had.
  if (c.held == nullptr) reportFailure(41, c.unit, c.fileName(), 0);
  c.heldCapacity = capacity;
  c.heldBytes = 0;
  c.heldStart = c.offset;
  c.heldRecordSize = 0;
}

int flushHeldOutput(UnitConnection& c) {
  const std::size_t n = c.heldBytes;
  if (n == 0) return 0;
  const std::int64_t start = c.heldStart;
  TransferResult r = writeFully(c.descriptor, c.seekable, start, c.held, n);
  if (r.error != 0) {
    if (c.seekable && r.bytes > 0) {
      const std::size_t size = c.heldRecordSize;
      const std::size_t whole = size ? r.bytes / size * size : 0;
      (void)::ftruncate(c.descriptor, static_cast<off_t>(start + static_cast<std::int64_t>(whole)));
    }
    c.heldBytes = 0;  // never written twice, also not by a handler
    return r.error;
  }
  // The handler may run between these steps: with nothing held it writes
  // nothing; it never sees the old count with the new start.
  c.heldBytes = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  c.heldStart = start + static_cast<std::int64_t>(n);
  return 0;
}

std::size_t parseBufferSize(const char* value) {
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
