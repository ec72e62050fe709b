#include "io/block_pairing.h"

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

#include "io/whole_records.h"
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
  std::int64_t firstRecord = 0;  // the source record of the partner's first block
  BlockConversion convert = nullptr;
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

// Writes `n` bytes of `records` at `start`; on failure cuts the file back
// to the whole records before the failure and returns the errno.
int writeWhole(int descriptor, std::size_t recordSize, const unsigned char* records, std::int64_t start,
               std::size_t n) {
  if (n == 0) return 0;
  const TransferResult r = writeFully(descriptor, true, start, records, n);
  if (r.error != 0) cutToWholeRecords(descriptor, start, r.bytes, recordSize);
  return r.error;
}

// The partner failed: cuts the file back to the whole records of its
// block, which is the first not in the file. Returns its errno.
int cutFailedPartner(HeldPair& p) {
  const std::int64_t start = p.lane.start.load(std::memory_order_acquire);
  cutToWholeRecords(p.descriptor, start, p.failedBytes, p.recordSize);
  return p.failed.load(std::memory_order_acquire);
}

// The partner has stopped: no other thread writes the file any more.
void leavePairing(HeldOutput& held) {
  registerEndAtOnce(nullptr);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  held.pair = nullptr;
}

// Back to an unpaired unit holding nothing, its records ending at `end`.
void unpair(HeldOutput& held, std::int64_t& offset, std::int64_t end) {
  held.bytes = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  leavePairing(held);
  offset = end;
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
  const std::int64_t whole = wholeRecordsEnd(p.base, static_cast<std::size_t>(st.st_size - p.base), p.recordSize);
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
int writePairedBlocks(HeldOutput& held, bool partnerSettled) {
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
    if (int err = writeWhole(p.descriptor, p.recordSize, records, start,
                             static_cast<std::size_t>(wholeRecordsEnd(0, bytes, p.recordSize))))
      return err;
    if (bytes != p.blockBytes) break;
  }
  return 0;
}

[[noreturn]] void failPaired(HeldOutput& held, std::int64_t& offset, int err, std::int64_t end) {
  unpair(held, offset, end);
  reportFailure(kWriteError, held.unit, held.name, err);
}

PairedStep settle(HeldOutput& held, std::int64_t& offset, bool full) {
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
    failPaired(held, offset, err, p.lane.start.load());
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
    unpair(held, offset, step.end);
    return step;
  }
  if (!full) {
    // The last block: held as by an unpaired unit from here on, which a
    // handler writes the same way.
    stopPartner(p);
    leavePairing(held);
    step.ended = true;
    step.end = held.start + static_cast<std::int64_t>(held.bytes);
    if (held.bytes == 0) offset = held.start;
    return step;
  }
  if (int err = writeWhole(p.descriptor, p.recordSize, held.records, held.start, held.bytes)) {
    stopPartner(p);
    failPaired(held, offset, err, held.start);
  }
  const std::int64_t next = held.start + 2 * static_cast<std::int64_t>(p.blockBytes);
  p.turn.store(mine + 1, std::memory_order_release);
  announce(p);
  held.bytes = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  held.start = next;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  held.block = mine + 2;
  offset = next;
  return step;
}

// The paired unit's write-out (writeHeldOutput): the whole records of the
// blocks from the first one not yet written, in file order, up to the first
// that is not full. Outside a signal handler the partner is stopped first,
// once it has finished the block it fills.
int writeOutPaired(HeldOutput& held) {
  HeldPair& p = *held.pair;
  const bool inHandler = signalHandlerAtWork();
  // A partner that faulted never finishes its block: the run ends by the
  // fault it sends on, not here.
  if (!inHandler) awaitOtherThreadsSignal();
  // Outside a handler the partner finishes the block it fills and stops.
  if (!inHandler) stopPartner(p);
  // Inside one it writes nothing more, and a parked one finishes nothing.
  if (inHandler) haltPartner(p);
  const int err = writePairedBlocks(held, !inHandler || otherThreadParked());
  // Never written twice, also not by a handler.
  if (!inHandler) {
    held.bytes = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    leavePairing(held);
  }
  return err;
}

// The partner's side: its thread alone calls these.
void beginPartnerBlock(std::uint32_t block, std::int64_t start) {
  HeldLane& lane = gPair.lane;
  lane.done.store(0, std::memory_order_release);
  lane.bytes.store(0, std::memory_order_release);
  lane.start.store(start, std::memory_order_release);
  lane.block.store(block, std::memory_order_release);
}

void finishPartnerBlock() {
  HeldPair& p = gPair;
  p.lane.done.store(1, std::memory_order_release);
  wakeAll(p.lane.done);
  announce(p);
}

// Writes the partner's finished block when its turn comes. True when the
// partner goes on with its next block; false when it must end: the run's
// thread stopped the pairing, the block was not full (the pairing ends with
// it in the file), or the write failed (the run's thread reports it).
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

// The partner's thread: every other block, converted and written in turn.
void* convertPartnerBlocks(void*) {
  HeldPair& p = gPair;
  const std::size_t blockRecords = p.blockBytes / p.recordSize;
  std::uint32_t block = p.lane.block.load(std::memory_order_acquire);
  std::int64_t start = p.lane.start.load(std::memory_order_acquire);
  std::int64_t first = p.firstRecord;
  for (;;) {
    beginPartnerBlock(block, start);
    p.convert(block, first, blockRecords, p.lane.records[(block >> 1) & 1], p.lane.bytes);
    finishPartnerBlock();
    if (!writePartnerBlock()) return nullptr;
    block += 2;
    start += 2 * static_cast<std::int64_t>(p.blockBytes);
    first += 2 * static_cast<std::int64_t>(blockRecords);
  }
}

#if VARNEL_PARTNER_SIGNAL_STACK
void* startPartner(void*) {
  stack_t stack{};
  stack.ss_sp = gPartnerSignalStack;
  stack.ss_size = sizeof gPartnerSignalStack;
  ::sigaltstack(&stack, nullptr);
  return convertPartnerBlocks(nullptr);
}
#endif

}  // namespace

bool pairHeldOutput(HeldOutput& held, std::size_t framed, std::int64_t firstRecord, BlockConversion convert) {
  if (held.records == nullptr || held.pair != nullptr || !held.seekable || gPairTaken || framed == 0) return false;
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
  p.descriptor = held.descriptor;
  p.firstRecord = firstRecord;
  p.convert = convert;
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
  held.writePaired = writeOutPaired;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  held.pair = &p;
  registerEndAtOnce(cutPairedFileAtOnce);
  pthread_t thread;
#if VARNEL_PARTNER_SIGNAL_STACK
  const bool started = ::pthread_create(&thread, &attributes, startPartner, nullptr) == 0;
#else
  const bool started = ::pthread_create(&thread, &attributes, convertPartnerBlocks, nullptr) == 0;
#endif
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::pthread_attr_destroy(&attributes);
  if (!started) leavePairing(held);
  return started;
}

PairedStep handOverPaired(HeldOutput& held, std::int64_t& offset) { return settle(held, offset, true); }
PairedStep endPairing(HeldOutput& held, std::int64_t& offset) { return settle(held, offset, false); }

}  // namespace varnel
