#include "io/held_output.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <cstring>

#include "io/units.h"
#include "runtime/failure.h"
#include "runtime/file_io.h"
#include "runtime/signal_handlers.h"

namespace varnel {

// The partner's block: filled by the partner alone, read by the run's thread
// and its signal handlers. Its blocks alternate between two buffers: a
// handler may still be writing one block out while the partner, which runs
// on, fills its next; the one after that needs the run's block between them
// in the file, which the run's thread, inside the handler, does not write.
struct HeldLane {
  unsigned char* records[2] = {};  // block b in records[(b / 2) % 2]
  std::atomic<std::uint32_t> block{0};
  std::atomic<std::int64_t> start{0};  // file offset of its first byte
  std::atomic<std::size_t> bytes{0};   // whole records framed
  std::atomic<std::uint32_t> done{0};  // 1: `bytes` is final for `block`
};

// The state two threads share when a unit is paired. The run's block is
// HeldOutput's (records, bytes, start, block); the partner's is `lane`.
// `turn` is the number of the first block not yet in the file: only the
// thread whose block it is writes, then moves it on, unless its block was
// not full (`ended`) or its write failed (`failed`).
struct HeldPair {
  int descriptor = -1;
  std::size_t blockBytes = 0;
  std::size_t recordSize = 0;
  std::int64_t base = 0;  // file offset of block 0: whole records of recordSize from here
  HeldLane lane;
  std::atomic<std::uint32_t> turn{0};
  std::atomic<std::uint32_t> ended{0};  // the partner's last block, not full, is in the file
  std::atomic<std::uint32_t> stop{0};   // the run's thread ends the pairing
  std::atomic<std::uint32_t> exited{0};
  // errno of the partner's failed write, after failedBytes bytes of its block.
  std::atomic<int> failed{0};
  std::size_t failedBytes = 0;
  // Every change the other thread waits for moves this on.
  std::atomic<std::uint32_t> progress{0};
  // 1 while the partner writes its block. With `stop` it makes a gate: a
  // handler that set `stop` and then finds this 0 knows that no write of
  // the partner follows; one that finds it 1 knows the partner's block is
  // finished (it writes only then), so the handler writes the same bytes.
  std::atomic<std::uint32_t> writing{0};
};

namespace {

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

// Spins before sleeping: a block takes a fraction of a millisecond, about
// what a sleeping thread on a virtual machine takes to wake.
constexpr int kSpins = 1 << 12;

// One unit pairs: the line file.
HeldPair gPair;
bool gPairTaken = false;

// The partner's own signal stack, as the run's thread has one: a fault of
// its code is reported from there even when its stack is what ran out.
// Under AddressSanitizer a fault taken on such a stack of a thread it
// started hung the run instead of reporting: the sanitizer build starts the
// partner plainly.
#if defined(__SANITIZE_ADDRESS__)
#define VARNEL_PARTNER_SIGNAL_STACK 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNEL_PARTNER_SIGNAL_STACK 0
#endif
#endif
#ifndef VARNEL_PARTNER_SIGNAL_STACK
#define VARNEL_PARTNER_SIGNAL_STACK 1
#endif

#if VARNEL_PARTNER_SIGNAL_STACK
constexpr std::size_t kPartnerSignalStackSize = 64 * 1024;
alignas(16) char gPartnerSignalStack[kPartnerSignalStackSize];
struct PartnerStart {
  void* (*body)(void*) = nullptr;
  void* argument = nullptr;
};
PartnerStart gPartnerStart;

void* startPartner(void*) {
  stack_t stack{};
  stack.ss_sp = gPartnerSignalStack;
  stack.ss_size = sizeof gPartnerSignalStack;
  ::sigaltstack(&stack, nullptr);
  return gPartnerStart.body(gPartnerStart.argument);
}
#endif

// Futex calls: plain system calls, so a signal handler may make them.
void waitWhile(std::atomic<std::uint32_t>& word, std::uint32_t value, int spins, const timespec* timeout = nullptr) {
  for (int i = 0; i < spins; ++i) {
    if (word.load(std::memory_order_acquire) != value) return;
    __builtin_ia32_pause();
  }
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, timeout,
            nullptr, 0);
}

void wakeAll(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
            nullptr, 0);
}

void announce(HeldPair& p) {
  p.progress.fetch_add(1, std::memory_order_acq_rel);
  wakeAll(p.progress);
}

// Waits until `ready()`, sleeping on the progress count between looks.
template <typename Ready>
void waitFor(HeldPair& p, Ready ready) {
  for (;;) {
    const std::uint32_t seen = p.progress.load(std::memory_order_acquire);
    if (ready()) return;
    waitWhile(p.progress, seen, kSpins);
  }
}

std::size_t wholeBytes(std::size_t bytes, std::size_t recordSize) {
  return recordSize ? bytes / recordSize * recordSize : 0;
}

// Writes `n` bytes of `records` at `start`; on failure cuts the file back
// to the whole records before the failure and returns the errno.
int writeWhole(int descriptor, std::size_t recordSize, const unsigned char* records, std::int64_t start,
               std::size_t n) {
  if (n == 0) return 0;
  const TransferResult r = writeFully(descriptor, true, start, records, n);
  if (r.error != 0)
    (void)::ftruncate(descriptor,
                      static_cast<off_t>(start + static_cast<std::int64_t>(wholeBytes(r.bytes, recordSize))));
  return r.error;
}

// The partner failed: cuts the file back to the whole records of its
// block, which is the first not in the file. Returns its errno.
int cutFailedPartner(HeldPair& p) {
  const std::int64_t start = p.lane.start.load(std::memory_order_acquire);
  (void)::ftruncate(p.descriptor,
                    static_cast<off_t>(start + static_cast<std::int64_t>(wholeBytes(p.failedBytes, p.recordSize))));
  return p.failed.load(std::memory_order_acquire);
}

// The partner has stopped: no other thread writes the file any more.
void leavePairing(HeldOutput& held) {
  registerEndAtOnce(nullptr);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  held.pair = nullptr;
}

// Back to an unpaired unit holding nothing, its records ending at `end`.
void unpair(UnitConnection& c, std::int64_t end) {
  HeldOutput& held = c.held;
  held.bytes = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  leavePairing(held);
  c.offset = end;
}

// From a handler, which must not wait long: the partner starts no write
// from here on, and one it is in the middle of is given a moment to end,
// unless the partner has parked in a handler of its own and never will.
void haltPartner(HeldPair& p) {
  p.stop.store(1, std::memory_order_seq_cst);
  announce(p);
  const timespec moment{0, 50 * 1000 * 1000};
  for (int i = 0; i < 4 && p.writing.load(std::memory_order_seq_cst) != 0 && !otherThreadParked(); ++i)
    waitWhile(p.writing, 1, kSpins, &moment);
}

// A handler ends the run at once: nothing more is written, but a block
// write that ends with the process (the partner's, cut off page by page,
// or the handler's own) must not leave a torn record at the end.
void cutPairedFileAtOnce() {
  HeldPair& p = gPair;
  haltPartner(p);
  struct stat st {};
  if (::fstat(p.descriptor, &st) != 0 || st.st_size <= p.base || p.recordSize == 0) return;
  const std::int64_t whole = p.base + static_cast<std::int64_t>(wholeBytes(
                                          static_cast<std::size_t>(st.st_size - p.base), p.recordSize));
  if (whole != st.st_size) (void)::ftruncate(p.descriptor, static_cast<off_t>(whole));
}

void stopPartner(HeldPair& p) {
  p.stop.store(1, std::memory_order_release);
  announce(p);
  waitFor(p, [&] { return p.exited.load(std::memory_order_acquire) != 0; });
}

// The blocks from the first not in the file, in file order, each written
// as far as its whole records reach, up to the first that is not full.
// Unless the partner has settled (stopped, which it is only once it has
// finished its block, or parked in a handler, which it never finishes), a
// block of its that the run's block follows is waited for a moment.
int writePairedBlocks(UnitConnection& c, bool partnerSettled) {
  HeldOutput& held = c.held;
  HeldPair& p = *held.pair;
  if (p.failed.load(std::memory_order_acquire) != 0) return cutFailedPartner(p);
  const std::uint32_t turn = p.turn.load(std::memory_order_acquire);
  for (std::uint32_t b = turn; b != turn + 2; ++b) {
    const unsigned char* records;
    std::int64_t start;
    std::size_t bytes;
    if (held.block == b) {
      records = held.records;
      start = held.start;
      bytes = held.bytes;
    } else {
      HeldLane& lane = p.lane;
      if (lane.block.load(std::memory_order_acquire) != b) break;
      // The run's block after this one may hold records converted already:
      // they reach the file only once this block is whole.
      if (held.block == b + 1 && !partnerSettled) {
        const timespec moment{0, 50 * 1000 * 1000};
        for (int i = 0; i < 4 && lane.done.load(std::memory_order_acquire) == 0 && !otherThreadParked(); ++i)
          waitWhile(lane.done, 0, kSpins, &moment);
      }
      start = lane.start.load(std::memory_order_acquire);
      bytes = lane.bytes.load(std::memory_order_acquire);
      if (lane.block.load(std::memory_order_acquire) != b) break;
      records = lane.records[(b >> 1) & 1];
    }
    if (int err = writeWhole(p.descriptor, p.recordSize, records, start, wholeBytes(bytes, p.recordSize)))
      return err;
    if (bytes != p.blockBytes) break;
  }
  return 0;
}

[[noreturn]] void failPaired(UnitConnection& c, int err, std::int64_t end) {
  unpair(c, end);
  reportFailure(kWriteError, c.unit, c.fileName(), err);
}

PairedStep settle(UnitConnection& c, bool full) {
  HeldOutput& held = c.held;
  HeldPair& p = *held.pair;
  const std::uint32_t mine = held.block;
  // The partner's block before this one: in the file (turn reaches this
  // block), not full and in the file (ended), or failed.
  waitFor(p, [&] {
    return p.turn.load(std::memory_order_acquire) == mine || p.ended.load(std::memory_order_acquire) != 0 ||
           p.failed.load(std::memory_order_acquire) != 0;
  });
  PairedStep step;
  if (p.failed.load(std::memory_order_acquire) != 0) {
    const int err = cutFailedPartner(p);
    stopPartner(p);
    failPaired(c, err, p.lane.start.load());
  }
  // Turn reached this block: the partner's block before it was full.
  if (mine > 0) step.partnerBytes = p.blockBytes;
  if (p.ended.load(std::memory_order_acquire) != 0) {
    // The partner's block was the last: this one is dropped.
    stopPartner(p);
    step.ended = true;
    step.dropped = true;
    step.end = p.lane.start.load() + static_cast<std::int64_t>(p.lane.bytes.load());
    step.partnerBytes = p.lane.bytes.load();
    unpair(c, step.end);
    return step;
  }
  if (!full) {
    // The last block: held as by an unpaired unit from here on, which a
    // handler writes the same way.
    stopPartner(p);
    leavePairing(held);
    step.ended = true;
    step.end = held.start + static_cast<std::int64_t>(held.bytes);
    if (held.bytes == 0) c.offset = held.start;
    return step;
  }
  if (int err = writeWhole(p.descriptor, p.recordSize, held.records, held.start, held.bytes)) {
    stopPartner(p);
    failPaired(c, err, held.start);
  }
  const std::int64_t next = held.start + 2 * static_cast<std::int64_t>(p.blockBytes);
  p.turn.store(mine + 1, std::memory_order_release);
  announce(p);
  held.bytes = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  held.start = next;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  held.block = mine + 2;
  c.offset = next;
  return step;
}

}  // namespace

bool pairHeldOutput(UnitConnection& c, std::size_t framed, void* (*partner)(void*), void* argument) {
  HeldOutput& held = c.held;
  if (held.records == nullptr || held.pair != nullptr || !c.seekable || gPairTaken || framed == 0) return false;
  const char* off = std::getenv("VARNEL_WRITER_THREAD");
  if (off != nullptr && std::strcmp(off, "0") == 0) return false;
  HeldPair& p = gPair;
  p.blockBytes = held.capacity / framed * framed;
  if (held.bytes != p.blockBytes) return false;
  gPairTaken = true;
  for (unsigned char*& r : p.lane.records) {
    r = static_cast<unsigned char*>(std::malloc(held.capacity));
    if (r == nullptr) return false;
  }
  p.descriptor = c.descriptor;
  p.recordSize = framed;
  p.base = held.start;
  p.lane.block.store(1);
  p.lane.start.store(held.start + static_cast<std::int64_t>(p.blockBytes));
  held.block = 0;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attributes, 256 * 1024);
  // Signals from outside reach the run's thread, whose handlers know where
  // every block stands; the partner keeps only the faults of its own code
  // (a blocked one would end the process without a handler), which its
  // handler sends on to the run's thread.
  sigset_t blocked, old;
  sigfillset(&blocked);
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) sigdelset(&blocked, s);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old);
  held.pair = &p;
  registerEndAtOnce(cutPairedFileAtOnce);
  pthread_t thread;
#if VARNEL_PARTNER_SIGNAL_STACK
  gPartnerStart = {partner, argument};
  const bool started = ::pthread_create(&thread, &attributes, startPartner, nullptr) == 0;
#else
  const bool started = ::pthread_create(&thread, &attributes, partner, argument) == 0;
#endif
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::pthread_attr_destroy(&attributes);
  if (!started) leavePairing(held);
  return started;
}

unsigned char* partnerRecords(std::uint32_t block) { return gPair.lane.records[(block >> 1) & 1]; }
std::uint32_t partnerFirstBlock() { return gPair.lane.block.load(std::memory_order_acquire); }
std::int64_t partnerFirstStart() { return gPair.lane.start.load(std::memory_order_acquire); }

void beginPartnerBlock(std::uint32_t block, std::int64_t start) {
  HeldLane& lane = gPair.lane;
  lane.done.store(0, std::memory_order_release);
  lane.bytes.store(0, std::memory_order_release);
  lane.start.store(start, std::memory_order_release);
  lane.block.store(block, std::memory_order_release);
}

void countPartnerBytes(std::size_t bytes) { gPair.lane.bytes.store(bytes, std::memory_order_release); }

void finishPartnerBlock() {
  HeldPair& p = gPair;
  p.lane.done.store(1, std::memory_order_release);
  wakeAll(p.lane.done);
  announce(p);
}

bool writePartnerBlock() {
  HeldPair& p = gPair;
  HeldLane& lane = p.lane;
  const std::uint32_t mine = lane.block.load(std::memory_order_relaxed);
  waitFor(p, [&] {
    return p.turn.load(std::memory_order_acquire) == mine || p.stop.load(std::memory_order_acquire) != 0;
  });
  if (p.stop.load(std::memory_order_acquire) != 0) {
    p.exited.store(1, std::memory_order_release);
    announce(p);
    return false;
  }
  p.writing.store(1, std::memory_order_seq_cst);
  if (p.stop.load(std::memory_order_seq_cst) != 0) {
    // A handler halted the pairing and writes this block itself.
    p.writing.store(0, std::memory_order_seq_cst);
    p.exited.store(1, std::memory_order_release);
    announce(p);
    return false;
  }
  const std::size_t bytes = lane.bytes.load(std::memory_order_relaxed);
  const TransferResult r =
      writeFully(p.descriptor, true, lane.start.load(std::memory_order_relaxed), lane.records[(mine >> 1) & 1], bytes);
  p.writing.store(0, std::memory_order_seq_cst);
  // Only a handler that halted the pairing waits for this; it set `stop`
  // before it looked.
  if (p.stop.load(std::memory_order_seq_cst) != 0) wakeAll(p.writing);
  if (r.error != 0) {
    // The run's thread cuts the file back and reports: it alone knows
    // whether a signal handler has written the block meanwhile.
    p.failedBytes = r.bytes;
    p.failed.store(r.error, std::memory_order_release);
  } else if (bytes != p.blockBytes) {
    p.ended.store(1, std::memory_order_release);
  } else {
    p.turn.store(mine + 1, std::memory_order_release);
    announce(p);
    return true;
  }
  p.exited.store(1, std::memory_order_release);
  announce(p);
  return false;
}

PairedStep handOverPaired(UnitConnection& c) { return settle(c, true); }
PairedStep endPairing(UnitConnection& c) { return settle(c, false); }

void holdOutput(UnitConnection& c, std::size_t capacity) {
  // A unit that cannot be written keeps failing at its first write.
  if (capacity == 0 || c.held.records != nullptr || c.readOnly || c.form != Form::Unformatted ||
      c.access == Access::Direct)
    return;
  c.held.records = static_cast<unsigned char*>(std::malloc(capacity));
  // The size was asked for; running without it would hide that it cannot be had.
  if (c.held.records == nullptr) reportFailure(kInsufficientMemory, c.unit, c.fileName(), 0);
  c.held.capacity = capacity;
  c.held.bytes = 0;
  c.held.recordSize = 0;
}

void handOverHeld(UnitConnection& c) {
  if (int err = writeHeldOutput(c)) reportFailure(kWriteError, c.unit, c.fileName(), err);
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
  if (held.pair != nullptr) {
    HeldPair& p = *held.pair;
    const bool inHandler = signalHandlerAtWork();
    // A partner that faulted never finishes its block: the run ends by the
    // fault it sends on, not here.
    if (!inHandler) awaitOtherThreadsSignal();
    // Outside a handler the partner finishes the block it fills and stops.
    if (!inHandler) stopPartner(p);
    // Inside one it writes nothing more, and a parked one finishes nothing.
    if (inHandler) haltPartner(p);
    const int err = writePairedBlocks(c, !inHandler || otherThreadParked());
    // Never written twice, also not by a handler.
    if (!inHandler) unpair(c, c.offset);
    return err;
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
  std::free(held.records);
  held = HeldOutput{};
}

HeldSize parseHeldSize(const char* value) {
  if (value == nullptr) return {};
  std::string_view s = value;
  const auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  if (s.empty()) return {};
  constexpr HeldSize kInvalid{false, 0};
  std::uint64_t n = 0;
  std::size_t digits = 0;
  for (; digits < s.size() && s[digits] >= '0' && s[digits] <= '9'; ++digits) {
    n = n * 10 + static_cast<std::uint64_t>(s[digits] - '0');
    if (n > kMaxHeldSize) return kInvalid;
  }
  if (digits == 0) return kInvalid;
  std::string_view unit = s.substr(digits);
  const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
  std::uint64_t scale = 1;
  if (!unit.empty()) {
    switch (lower(unit.front())) {
      case 'k': scale = std::uint64_t{1} << 10; break;
      case 'm': scale = std::uint64_t{1} << 20; break;
      case 'g': scale = std::uint64_t{1} << 30; break;
      default: return kInvalid;
    }
    unit.remove_prefix(1);
    if (unit.size() == 2 && lower(unit[0]) == 'i' && lower(unit[1]) == 'b') unit = {};
    if (unit.size() == 1 && lower(unit[0]) == 'b') unit = {};
    if (!unit.empty()) return kInvalid;
  }
  if (n > kMaxHeldSize / scale) return kInvalid;
  return {true, static_cast<std::size_t>(n * scale)};
}

}  // namespace varnel
