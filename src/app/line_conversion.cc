#include "app/line_conversion.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "app/console_messages.h"
#include "app/int32_arithmetic.h"
#include "app/line_conversion_math.h"
#include "app/window_end.h"
#include "formats/packed_line.h"
#include "formats/record_framing.h"
#include "formats/source_line.h"
#include "io/direct_read_ahead.h"
#include "io/held_output.h"
#include "io/sequential_file.h"
#include "runtime/progress_line.h"
#include "tables/airshift.h"
#include "tables/tablog.h"

namespace varnel {
namespace {

// The record in memory is the framed record on disk: little-endian host.
static_assert(std::endian::native == std::endian::little);
// Offsets in the framed record of the two items that differ within a run of
// equal KWL.
constexpr std::size_t kFactorAt = 4 + 4;
constexpr std::size_t kValueAt = 4 + 12;
// Default mode: lines converted ahead of their write calls, each still
// written on its own.
constexpr std::int64_t kConvertAhead = 64;

DirectReadAhead gSourceAhead;
// TABLOG(m) x 0.01502 by m, the first product of FACTOR, made on first use
// (0: not made yet; no product is 0).
float gScaledTablog[kTablogSize + 1];

inline float scaledTablogOnce(std::int32_t m) {
  const float s = gScaledTablog[m];
  return s != 0.0f ? s : (gScaledTablog[m] = scaledTablog(m));
}

// What the lines of one KWL share: 99.8% of the list repeats its
// neighbour's KWL. `framed` is the whole framed record with FACTOR and
// VALUE still 0.
struct KwlLine {
  std::int32_t KWL = 0;
  double wl = 0;
  float FREQ = 0;
  bool beyond = false;  // wl above WLMAX: the run stops here
  unsigned char framed[kPackedRecordBytes] = {};
};

void prepareLine(KwlLine& k, std::int32_t KWL, std::int32_t IFVAC, const ConversionValues& values,
                 double WLMAX) {
  const LineWavelengths w = lineWavelengths(KWL, IFVAC);
  k.KWL = KWL;
  k.wl = w.wl;
  k.beyond = w.wl > WLMAX;
  if (k.beyond) return;
  const WavelengthItems items = wavelengthItems(w, values);
  k.FREQ = items.FREQ;
  unsigned char body[kPackedBodyBytes];
  encodePackedBody(items.record, body);
  frameSingleSubrecord(body, kPackedBodyBytes, k.framed);
}

// isotopeClass without branches: the signs of the two codes are as good as
// random from line to line, and a mispredicted branch costs more than the
// rest of the line.
constexpr int isotopeClassOfSigns(std::int16_t KVALUE, std::int16_t KLOGF) {
  return 1 + 2 * static_cast<int>(KVALUE <= 0) + static_cast<int>(KLOGF <= 0);
}
static_assert(isotopeClassOfSigns(1, 1) == 1 && isotopeClassOfSigns(1, 0) == 2 &&
              isotopeClassOfSigns(0, 1) == 3 && isotopeClassOfSigns(-1, -1) == 4);

// The framed record of source record `bytes8`, whose KWL is k's.
inline void frameLine(unsigned char* out, const KwlLine& k, const unsigned char* bytes8) {
  const SourceLineRecord src = decodeSourceRecord(bytes8);
  std::memcpy(out, k.framed, kPackedRecordBytes);
  const float FACTOR = lineFactor(scaledTablogOnce(codeMagnitude(src.KLOGF)), k.FREQ,
                                  isotopeClassOfSigns(src.KVALUE, src.KLOGF));
  const float VALUE = static_cast<float>(codeMagnitude(src.KVALUE));
  std::memcpy(out + kFactorAt, &FACTOR, 4);
  std::memcpy(out + kValueAt, &VALUE, 4);
}

// What every conversion of a span of lines needs besides the lines.
struct SpanValues {
  std::int32_t IFVAC;
  ConversionValues values;
  double WLMAX;
};

// Converts source records [from, to) of `src`, record j framed at
// first + 40 j while j < room and at next + 40 (j - room) after: a span
// that runs over the end of the block being filled into the next one.
// Returns the records converted: `to` unless one lies beyond WLMAX, which
// is then k's.
std::int64_t convertSpan(KwlLine& k, bool& started, const SpanValues& v, const unsigned char* src,
                         std::int64_t from, std::int64_t to, unsigned char* first, std::int64_t room,
                         unsigned char* next) {
  for (std::int64_t j = from; j < to; ++j) {
    const unsigned char* rec = src + 8 * j;
    std::int32_t KWL;
    std::memcpy(&KWL, rec, 4);
    if (!started || KWL != k.KWL) {
      started = true;
      prepareLine(k, KWL, v.IFVAC, v.values, v.WLMAX);
    }
    if (k.beyond) return j;
    unsigned char* out = j < room ? first + kPackedRecordBytes * static_cast<std::size_t>(j)
                                   : next + kPackedRecordBytes * static_cast<std::size_t>(j - room);
    frameLine(out, k, rec);
  }
  return to;
}

// Fewest lines worth a second thread: below this the hand-over costs more
// than the half of the conversion it takes off the run's thread.
constexpr std::int64_t kMinSpan = 4096;

// The conversion helper: a second thread that converts the first half of a
// span of lines while the run's thread converts the second half. Its lines
// come from bytes the run's thread has already read, and its records reach
// the block only when the run's thread counts them, so reads, the console,
// the counts and what a signal handler writes stay the run's thread's.
struct ConversionHelper {
  std::atomic<std::uint32_t> posted{0};
  std::atomic<std::uint32_t> done{0};
  SpanValues v{};
  const unsigned char* src = nullptr;
  std::int64_t to = 0;
  unsigned char* first = nullptr;
  std::int64_t room = 0;
  unsigned char* next = nullptr;
  std::int64_t taken = 0;
  KwlLine k;  // the helper's own: a cache by KWL, valid across spans
  bool started = false;
};

ConversionHelper gHelper;

// Spins before a futex wait: a span takes a few tenths of a millisecond,
// about what a sleeping thread on a virtual machine takes to wake.
constexpr int kHelperSpins = 1 << 14;

void waitWhileEqual(std::atomic<std::uint32_t>& word, std::uint32_t value) {
  for (int i = 0; i < kHelperSpins; ++i) {
    if (word.load(std::memory_order_acquire) != value) return;
    __builtin_ia32_pause();
  }
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr,
            nullptr, 0);
}

void wakeWaiter(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

void* runHelper(void* argument) {
  ConversionHelper& h = *static_cast<ConversionHelper*>(argument);
  for (std::uint32_t seen = 0;;) {
    const std::uint32_t posted = h.posted.load(std::memory_order_acquire);
    if (posted == seen) {
      waitWhileEqual(h.posted, seen);
      continue;
    }
    h.taken = convertSpan(h.k, h.started, h.v, h.src, 0, h.to, h.first, h.room, h.next);
    seen = posted;
    h.done.store(seen, std::memory_order_release);
    wakeWaiter(h.done);
  }
}

bool twoCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 2;
}

// Starts the helper for a run whose blocks hold `blockRecords` lines. The
// tables the conversion fills on first use are filled whole first, with
// the same arithmetic, so that the two threads only read them.
bool startHelper(std::int64_t blockRecords, const SpanValues& v) {
  if (blockRecords < kMinSpan || !twoCpus()) return false;
  tabpow10();
  tabvacair(AIRSHIFT);
  for (std::int32_t m = 0; m <= kTablogSize; ++m) gScaledTablog[m] = scaledTablog(m);
  gHelper.v = v;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attributes, 256 * 1024);
  // Signals from outside reach the run's thread; the helper keeps only the
  // faults of its own code.
  sigset_t blocked, old;
  sigfillset(&blocked);
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigdelset(&blocked, s);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old);
  pthread_t thread;
  const bool started = ::pthread_create(&thread, &attributes, runHelper, &gHelper) == 0;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::pthread_attr_destroy(&attributes);
  return started;
}

struct Loop {
  UnitConnection& source;
  UnitConnection& lines;
  std::int32_t ISTART;
  const RunWindow& window;
  ControlRecord& control;
  ConversionValues values;
  ConversionResult result;
  ProgressLine progress;
  KwlLine k;
  bool started = false;
  bool helper = false;  // the helper takes half of every long span
  bool helperTried = false;

  // Converts the s lines of `bytes` (source record r on, all read) into the
  // block being filled and, past its end, the next block, the helper taking
  // the first half. Counts what is within the window; returns the lines
  // taken, or -1 when the next block cannot be had (the writer failed: the
  // line-by-line path reports it).
  std::int64_t parallelSpan(std::int64_t r, const unsigned char* bytes, std::int64_t s) {
    HeldOutput& held = lines.held;
    unsigned char* first = held.records + held.bytes;
    const std::int64_t room = static_cast<std::int64_t>(heldRoom(held, kPackedRecordBytes));
    unsigned char* next = nullptr;
    if (s > room && (next = followingHeldBlock(lines)) == nullptr) return -1;
    const SpanValues v{control.IFVAC, values, window.WLMAX};
    const std::int64_t half = s / 2;
    ConversionHelper& h = gHelper;
    h.src = bytes;
    h.to = half;
    h.first = first;
    h.room = room;
    h.next = next;
    const std::uint32_t job = h.posted.load(std::memory_order_relaxed) + 1;
    h.posted.store(job, std::memory_order_release);
    wakeWaiter(h.posted);
    const std::int64_t mine = convertSpan(k, started, v, bytes, half, s, first, room, next);
    while (h.done.load(std::memory_order_acquire) != job) waitWhileEqual(h.done, job - 1);
    std::int64_t t = mine;
    if (h.taken < half) {
      // The window ends in the helper's half: the run's half is dropped.
      t = h.taken;
      k = h.k;
    }
    const std::int64_t inFirst = std::min(t, room);
    if (inFirst > 0) commitHeldRecords(held, lines.offset, static_cast<std::size_t>(inFirst), kPackedRecordBytes);
    if (t > room) {
      handOverHeld(lines);
      commitHeldRecords(held, lines.offset, static_cast<std::size_t>(t - room), kPackedRecordBytes);
    }
    const std::int32_t before = result.NNEW;
    control.NLINES = wrapAdd(control.NLINES, static_cast<std::int32_t>(t));
    result.NNEW = wrapAdd(before, static_cast<std::int32_t>(t));
    for (std::int64_t m = (static_cast<std::int64_t>(before) / 0x10000 + 1) * 0x10000; m <= before + t; m += 0x10000)
      tick(r + (m - before) - 1);
    return t;
  }

  // Moves k to the KWL of `bytes8`; false when that line lies beyond WLMAX.
  bool follow(const unsigned char* bytes8) {
    std::int32_t KWL;
    std::memcpy(&KWL, bytes8, 4);
    if (!started || KWL != k.KWL) {
      started = true;
      prepareLine(k, KWL, control.IFVAC, values, window.WLMAX);
    }
    return !k.beyond;
  }

  // The bookkeeping of one appended line, source record r.
  void counted(std::int64_t r, double wl) {
    control.NLINES = wrapAdd(control.NLINES, 1);
    if (result.NNEW == 0) printFirstLineWavelength(wl);
    result.NNEW = wrapAdd(result.NNEW, 1);
    if ((result.NNEW & 0xFFFF) == 0) tick(r);
  }

  // The progress line, every 65536 lines; source record r the last appended.
  void tick(std::int64_t r) {
    // Exact rather than guessed from the wavelengths, which need not be
    // spread evenly over the records; asked only when the line shows.
    if (progressWantsTotal(progress)) {
      const std::int64_t last = lastRecordOfWindow(source.descriptor, r, window.WLMAX, control.IFVAC);
      if (last > 0) progress.total = last - ISTART + 1;
    }
    tickProgress(progress, r - ISTART + 1);
  }

  // Held lines: framed straight into the block being filled. Returns the
  // records of the segment taken, `n` unless one lies beyond WLMAX. The
  // counts live in locals here: the stores into the block may alias any
  // member, which would send every count through memory once per line.
  std::int64_t heldSegment(std::int64_t r, const unsigned char* bytes, std::int64_t n) {
    HeldOutput& held = lines.held;
    unsigned char* block = held.records;
    std::size_t at = held.bytes;
    std::size_t room = heldRoom(held, kPackedRecordBytes);
    std::int32_t NNEW = result.NNEW;
    std::int32_t NLINES = control.NLINES;
    std::int64_t i = 0;
    for (; i < n; ++i) {
      if (helper && n - i >= kMinSpan && NNEW > 0) {
        result.NNEW = NNEW;
        control.NLINES = NLINES;
        if (room == 0) handOverHeld(lines);
        const std::int64_t s = std::min<std::int64_t>(
            n - i, static_cast<std::int64_t>(held.capacity / kPackedRecordBytes));
        const std::int64_t t = parallelSpan(r + i, bytes + 8 * i, s);
        block = held.records;
        at = held.bytes;
        room = heldRoom(held, kPackedRecordBytes);
        NNEW = result.NNEW;
        NLINES = control.NLINES;
        if (t < 0) {
          helper = false;
        } else {
          i += t;
          if (t < s) return i;
          --i;
          continue;
        }
      }
      const unsigned char* rec = bytes + 8 * i;
      if (!follow(rec)) break;
      if (room == 0) {
        // Only a run that fills a block gets a writer thread, and the
        // helper.
        overlapHeldOutput(lines);
        if (!helperTried) {
          helperTried = true;
          helper = lines.held.writer != nullptr &&
                   startHelper(static_cast<std::int64_t>(held.capacity / kPackedRecordBytes),
                               SpanValues{control.IFVAC, values, window.WLMAX});
        }
        handOverHeld(lines);
        block = held.records;
        at = held.bytes;
        room = heldRoom(held, kPackedRecordBytes);  // the whole block: it holds one line at least
      }
      frameLine(block + at, k, rec);
      detail::countHeld(held, lines.offset, at, kPackedRecordBytes);
      at += kPackedRecordBytes;
      --room;
      NLINES = wrapAdd(NLINES, 1);
      if (NNEW == 0) printFirstLineWavelength(k.wl);
      NNEW = wrapAdd(NNEW, 1);
      if ((NNEW & 0xFFFF) == 0) {
        result.NNEW = NNEW;
        control.NLINES = NLINES;
        tick(r + i);
      }
    }
    result.NNEW = NNEW;
    control.NLINES = NLINES;
    return i;
  }

  // One write call per line, converted up to kConvertAhead lines ahead.
  std::int64_t writtenSegment(std::int64_t r, const unsigned char* bytes, std::int64_t n) {
    unsigned char out[kConvertAhead][kPackedRecordBytes];
    double wl[kConvertAhead];
    for (std::int64_t done = 0; done < n;) {
      const std::int64_t batch = std::min(n - done, kConvertAhead);
      std::int64_t ready = 0;
      while (ready < batch && follow(bytes + 8 * (done + ready))) {
        frameLine(out[ready], k, bytes + 8 * (done + ready));
        wl[ready] = k.wl;
        ++ready;
      }
      for (std::int64_t i = 0; i < ready; ++i) {
        writeRecordBody<kPackedBodyBytes>(lines, out[i] + 4);
        counted(r + done + i, wl[i]);
      }
      done += ready;
      if (ready < batch) return done;
    }
    return n;
  }
};

}  // namespace

ConversionResult convertLines(UnitConnection& source, UnitConnection& lines, std::int32_t ISTART,
                              const RunWindow& window, ControlRecord& control) {
  Loop loop{source, lines, ISTART, window, control, {control.RATIOLG, window.IGRIDBEG}, {}, {}, {}};
  const bool held = heldRoom(lines.held, kPackedRecordBytes) > 0;
  startReadAhead(gSourceAhead, source);
  startProgress(loop.progress);

  for (std::int64_t r = ISTART; r <= NRECSRC;) {
    const AheadRecords ahead = recordsAhead(gSourceAhead, r, kSourceRecordBytes);
    const std::int64_t n = std::min<std::int64_t>(ahead.count, NRECSRC - r + 1);
    const std::int64_t taken =
        held ? loop.heldSegment(r, ahead.bytes, n) : loop.writtenSegment(r, ahead.bytes, n);
    r += taken;
    if (taken < n) break;
  }
  // The wavelength of the last record read: the one that stopped the loop,
  // or the last of the list.
  loop.result.WLLAST = loop.k.wl;
  endProgress(loop.progress);
  return loop.result;
}

}  // namespace varnel
