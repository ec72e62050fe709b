#include "io/held_output.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "io/units.h"
#include "runtime/failure.h"
#include "runtime/file_io.h"
#include "runtime/signal_handlers.h"

namespace varnel {

// A full block on its way to the file.
struct HeldBlock {
  const unsigned char* records = nullptr;
  std::int64_t start = 0;
  std::size_t bytes = 0;
  std::size_t recordSize = 0;
};

// The writer thread of one unit. Block i (counted from 0 over the run)
// lives in memory[i % kHeldBlocks]; the blocks from `written` up to
// `handed` are queued, the block `handed` is the one being filled. Only the
// run's thread changes `handed` and the blocks; only the writer changes
// `written` and the failure.
struct HeldWriter {
  int descriptor = -1;
  unsigned char* memory[kHeldBlocks] = {};
  HeldBlock queued[kHeldBlocks];
  std::atomic<std::uint32_t> handed{0};
  std::atomic<std::uint32_t> written{0};
  // errno of the writer's failed write, of block failedBlock after
  // failedBytes bytes; the writer writes nothing after it.
  std::atomic<int> failed{0};
  std::uint32_t failedBlock = 0;
  std::size_t failedBytes = 0;
};

namespace {

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// Spins of the run's thread before it sleeps waiting for the writer: a block
// is written in about a quarter of a millisecond, and a sleeping thread on a
// virtual machine can take as long to wake. The writer itself sleeps at
// once: it waits for the conversion, which takes longer, and a spinning
// writer would take a core from concurrent runs.
constexpr int kRunSpins = 1 << 14;

// One unit overlaps: the line file.
HeldWriter gWriter;
bool gWriterTaken = false;

// Futex calls on the counters: plain system calls, so a signal handler may
// make them, and nothing is allocated. A wait spins `spins` times first.
void waitWhile(std::atomic<std::uint32_t>& word, std::uint32_t value, int spins) {
  for (int i = 0; i < spins; ++i) {
    if (word.load(std::memory_order_acquire) != value) return;
    __builtin_ia32_pause();
  }
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr,
            nullptr, 0);
}

void wake(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

std::size_t wholeBytes(std::size_t bytes, std::size_t recordSize) {
  return recordSize ? bytes / recordSize * recordSize : 0;
}

void* writeBlocks(void* argument) {
  HeldWriter& w = *static_cast<HeldWriter*>(argument);
  for (;;) {
    const std::uint32_t next = w.written.load(std::memory_order_relaxed);
    const std::uint32_t handed = w.handed.load(std::memory_order_acquire);
    if (next == handed) {
      waitWhile(w.handed, handed, 0);
      continue;
    }
    const HeldBlock& b = w.queued[next % kHeldBlocks];
    const TransferResult r = writeFully(w.descriptor, true, b.start, b.records, b.bytes);
    if (r.error != 0) {
      // The run's thread cuts the file back and reports: it alone knows
      // whether a signal handler has written the block meanwhile.
      w.failedBlock = next;
      w.failedBytes = r.bytes;
      w.failed.store(r.error, std::memory_order_release);
    }
    w.written.store(next + 1, std::memory_order_release);
    wake(w.written);
    if (r.error != 0) return nullptr;
  }
}

void freeBlocks(HeldWriter& w) {
  for (int i = 1; i < kHeldBlocks; ++i) {
    std::free(w.memory[i]);
    w.memory[i] = nullptr;
  }
}

bool startWriter(HeldWriter& w, const UnitConnection& c) {
  w.memory[0] = c.held.records;
  for (int i = 1; i < kHeldBlocks; ++i) {
    w.memory[i] = static_cast<unsigned char*>(std::malloc(c.held.capacity));
    if (w.memory[i] == nullptr) {
      freeBlocks(w);
      return false;
    }
  }
  w.descriptor = c.descriptor;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attributes, 256 * 1024);
  // Signals from outside reach the run's thread, whose handlers know where
  // every block stands; the writer keeps only the faults of its own code.
  sigset_t blocked, old;
  sigfillset(&blocked);
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigdelset(&blocked, s);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old);
  pthread_t thread;
  const bool started = ::pthread_create(&thread, &attributes, writeBlocks, &w) == 0;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::pthread_attr_destroy(&attributes);
  if (!started) freeBlocks(w);
  return started;
}

// The writer failed: cuts the file back to the whole records of the failed
// block and drops the writer and the block being filled, which would
// otherwise land after a gap. Returns the writer's errno.
int dropFailedWriter(UnitConnection& c) {
  HeldWriter& w = *c.held.writer;
  const HeldBlock& b = w.queued[w.failedBlock % kHeldBlocks];
  (void)::ftruncate(c.descriptor,
                    static_cast<off_t>(b.start + static_cast<std::int64_t>(wholeBytes(w.failedBytes, b.recordSize))));
  c.held.bytes = 0;
  c.held.writer = nullptr;
  return w.failed.load(std::memory_order_acquire);
}

// Writes block `b` on the spot; on failure cuts the file back to its whole
// records and returns the errno.
int writeBlockNow(const UnitConnection& c, const HeldBlock& b) {
  TransferResult r = writeFully(c.descriptor, c.seekable, b.start, b.records, b.bytes);
  if (r.error != 0 && c.seekable && r.bytes > 0)
    (void)::ftruncate(c.descriptor,
                      static_cast<off_t>(b.start + static_cast<std::int64_t>(wholeBytes(r.bytes, b.recordSize))));
  return r.error;
}

// Every queued block in the file: waits for the writer, or in a signal
// handler (which may have stopped the run's thread anywhere) writes what
// the writer has not finished, in file order. Returns an errno, 0 if all
// went well.
int drainWriter(UnitConnection& c) {
  HeldWriter& w = *c.held.writer;
  const std::uint32_t handed = w.handed.load(std::memory_order_relaxed);
  if (!signalHandlerAtWork()) {
    // Also wakes a writer that a signal kept from being woken.
    wake(w.handed);
    for (;;) {
      const std::uint32_t done = w.written.load(std::memory_order_acquire);
      // A failed writer writes nothing more.
      if (done == handed || w.failed.load(std::memory_order_acquire) != 0) break;
      waitWhile(w.written, done, kRunSpins);
    }
    if (w.failed.load(std::memory_order_acquire) != 0) return dropFailedWriter(c);
    return 0;
  }
  if (w.failed.load(std::memory_order_acquire) != 0) return dropFailedWriter(c);
  // The writer may be writing the same block: both write the same bytes.
  for (std::uint32_t i = w.written.load(std::memory_order_acquire); i != handed; ++i) {
    if (int err = writeBlockNow(c, w.queued[i % kHeldBlocks])) {
      c.held.bytes = 0;
      c.held.writer = nullptr;
      return err;
    }
  }
  return 0;
}

}  // namespace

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

void overlapHeldOutput(UnitConnection& c) {
  if (c.held.records == nullptr || c.held.writer != nullptr || !c.seekable || gWriterTaken) return;
  const char* off = std::getenv("VARNEL_WRITER_THREAD");
  if (off != nullptr && std::strcmp(off, "0") == 0) return;
  gWriterTaken = true;
  if (startWriter(gWriter, c)) c.held.writer = &gWriter;
}

void handOverHeld(UnitConnection& c) {
  HeldOutput& held = c.held;
  if (held.writer == nullptr) {
    if (int err = writeHeldOutput(c)) reportFailure(38, c.unit, c.fileName(), err);
    return;
  }
  HeldWriter& w = *held.writer;
  if (held.bytes == 0) return;
  const std::uint32_t n = w.handed.load(std::memory_order_relaxed);
  w.queued[n % kHeldBlocks] = HeldBlock{held.records, held.start, held.bytes, held.recordSize};
  w.handed.store(n + 1, std::memory_order_release);
  wake(w.handed);
  // The block queued is written by the writer or a handler from now on;
  // the one to fill next must have left memory: block n + 1 - kHeldBlocks.
  for (;;) {
    const std::uint32_t done = w.written.load(std::memory_order_acquire);
    if (done + kHeldBlocks > n + 1 || w.failed.load(std::memory_order_acquire) != 0) break;
    waitWhile(w.written, done, kRunSpins);
  }
  if (w.failed.load(std::memory_order_acquire) != 0) {
    // Waits until nothing is queued any more, so that the cut is the last
    // change to the file.
    const int err = writeHeldOutput(c);
    reportFailure(38, c.unit, c.fileName(), err);
  }
  held.bytes = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  held.records = w.memory[(n + 1) % kHeldBlocks];
}

bool holdRecord(UnitConnection& c, const unsigned char* framed, std::size_t n) {
  HeldOutput& held = c.held;
  if (held.records == nullptr) return false;
  if (held.bytes + n > held.capacity) handOverHeld(c);
  if (n > held.capacity) return false;
  const std::size_t at = held.bytes;
  std::memcpy(held.records + at, framed, n);
  detail::countHeld(held, c.offset, at, n);
  return true;
}

int writeHeldOutput(UnitConnection& c) {
  HeldOutput& held = c.held;
  if (held.writer != nullptr) {
    if (int err = drainWriter(c)) return err;
  }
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
  if (held.writer == nullptr) std::free(held.records);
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
