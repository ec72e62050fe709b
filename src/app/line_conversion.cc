#include "app/line_conversion.h"

#include <algorithm>
#include <cstdlib>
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
#include "io/block_pairing.h"
#include "io/held_output.h"
#include "io/sequential_file.h"
#include "runtime/file_io.h"
#include "runtime/progress_line.h"
#include "tables/airshift.h"
#include "tables/tablog.h"

namespace varnel {
namespace {

// The record in memory is the framed record on disk: little-endian host.
static_assert(std::endian::native == std::endian::little);
// Default mode: lines converted ahead of their write calls, each still
// written on its own.
constexpr std::int64_t kConvertAhead = 256;

DirectReadAhead gSourceAhead;
// What the lines of one KWL share: 99.8% of the list repeats its
// neighbour's KWL. `framed` is the whole framed record with FACTOR and
// VALUE still 0, as words.
struct KwlLine {
  std::int32_t KWL = 0;
  double wl = 0;
  float FREQ = 0;
  bool beyond = false;  // wl above WLMAX: the run stops here
  std::uint64_t framed[kPackedRecordWords] = {};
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
  framedPackedWords(items.record, k.framed);
}

// isotopeClass without branches: the signs of the two codes are as good as
// random from line to line, and a mispredicted branch costs more than the
// rest of the line.
constexpr int isotopeClassOfSigns(std::int16_t KVALUE, std::int16_t KLOGF) {
  return 1 + 2 * static_cast<int>(KVALUE <= 0) + static_cast<int>(KLOGF <= 0);
}
static_assert(isotopeClassOfSigns(1, 1) == 1 && isotopeClassOfSigns(1, 0) == 2 &&
              isotopeClassOfSigns(0, 1) == 3 && isotopeClassOfSigns(-1, -1) == 4);

// The framed records of the source records from `bytes` on while their KWL
// is k's, at most `most` (at least one, whose KWL is k's). Returns how many.
// The template lives in registers: a store into the block may alias
// anything in memory, which would reload it for every line.
inline std::size_t frameRun(unsigned char* out, const KwlLine& k, const unsigned char* bytes,
                            std::size_t most) {
  static_assert(kPackedRecordWords == 5 && kFactorWord == 1 && kValueWord == 2);
  const std::uint64_t t0 = k.framed[0], t3 = k.framed[3], t4 = k.framed[4];
  const std::uint64_t keep1 = k.framed[kFactorWord] & ~std::uint64_t{0xFFFFFFFF};
  const std::uint64_t keep2 = k.framed[kValueWord] & ~std::uint64_t{0xFFFFFFFF};
  const std::int32_t KWL = k.KWL;
  const float FREQ = k.FREQ;
  std::size_t i = 0;
  do {
    const SourceLineRecord src = decodeSourceRecord(bytes + 8 * i);
    const float FACTOR = lineFactor(scaledTablog(codeMagnitude(src.KLOGF)), FREQ,
                                    isotopeClassOfSigns(src.KVALUE, src.KLOGF));
    const float VALUE = static_cast<float>(codeMagnitude(src.KVALUE));
    // Word by word: a record built on the stack and copied whole would be
    // read back before its parts reach the cache.
    unsigned char* o = out + kPackedRecordBytes * i;
    const std::uint64_t w1 = keep1 | std::bit_cast<std::uint32_t>(FACTOR);
    const std::uint64_t w2 = keep2 | std::bit_cast<std::uint32_t>(VALUE);
    std::memcpy(o, &t0, 8);
    std::memcpy(o + 8, &w1, 8);
    std::memcpy(o + 16, &w2, 8);
    std::memcpy(o + 24, &t3, 8);
    std::memcpy(o + 32, &t4, 8);
    ++i;
  } while (i < most && decodeSourceRecordKwl(bytes + 8 * i) == KWL);
  return i;
}

// The line that the records being converted have reached, with what its
// preparation needs.
struct LineFollower {
  std::int32_t IFVAC = 0;
  ConversionValues values{};
  double WLMAX = 0;
  KwlLine k;
  bool started = false;

  // Moves k to the KWL of `bytes8`; false when that line lies beyond WLMAX.
  bool follow(const unsigned char* bytes8) {
    const std::int32_t KWL = decodeSourceRecordKwl(bytes8);
    if (!started || KWL != k.KWL) {
      started = true;
      prepareLine(k, KWL, IFVAC, values, WLMAX);
    }
    return !k.beyond;
  }
};

// The block conversion of both threads: the source records at `bytes`, at
// most `most`, framed into `out` while their lines lie within WLMAX, a run
// of equal KWL at a time, `counted(records)` after each run. Returns the
// records taken.
template <typename Counted>
inline std::size_t convertBlock(LineFollower& line, const unsigned char* bytes, std::size_t most, unsigned char* out,
                                Counted counted) {
  std::size_t i = 0;
  while (i < most && line.follow(bytes + kSourceRecordBytes * i)) {
    const std::size_t n = frameRun(out + kPackedRecordBytes * i, line.k, bytes + kSourceRecordBytes * i, most - i);
    i += n;
    counted(n);
  }
  return i;
}

// The partner of a paired line file: it converts every other block from
// source records it reads itself. Read-only while it runs: the window, the
// tables (filled whole before it starts) and the fields set at its start.
struct Partner {
  int descriptor = -1;
  unsigned char* source = nullptr;  // a block's source records
  LineFollower line;
  // k once each of its last two blocks was converted, by (block / 2) % 2:
  // the line that stopped the block, or its last.
  KwlLine after[2];
};

Partner gPartner;

// The partner's k once its block before the run's block `block` was done.
const KwlLine& partnerLineBefore(std::uint32_t block) { return gPartner.after[((block - 1) >> 1) & 1]; }

void convertPartnerBlock(std::uint32_t block, std::int64_t first, std::size_t count, unsigned char* out,
                         std::atomic<std::size_t>& framed) {
  Partner& p = gPartner;
  std::size_t got = 0;
  const std::int64_t wanted = std::min<std::int64_t>(static_cast<std::int64_t>(count), NRECSRC - first + 1);
  if (wanted > 0) {
    // A failing or short read ends the block early: the run's thread
    // reads on from there itself and reports what it finds.
    const TransferResult r = readFully(p.descriptor, true, (first - 1) * static_cast<std::int64_t>(kSourceRecordBytes),
                                       p.source, static_cast<std::size_t>(wanted) * kSourceRecordBytes);
    got = r.bytes / kSourceRecordBytes;
  }
  std::size_t bytes = 0;
  convertBlock(p.line, p.source, got, out, [&](std::size_t n) {
    bytes += n * kPackedRecordBytes;
    framed.store(bytes, std::memory_order_release);
  });
  p.after[(block >> 1) & 1] = p.line.k;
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
  LineFollower line;
  // Pairing: tried once, when the first block is full. While paired the
  // source records of every other block are the partner's: the loop jumps
  // over them, or to where the partner's records end.
  bool pairTried = false;
  std::int64_t pairRecord0 = 0;  // first record of block 0
  std::int64_t pairOffset0 = 0;  // its file offset
  std::int64_t jumpTo = 0;       // nonzero: the next record to convert
  bool followedInBlock = false;  // a record followed since the block began
  bool heldNothingAtStart = false;  // block 0 holds lines alone

  // Pairs the line file once its first block is full, record r the first
  // after it.
  void tryPairing(std::int64_t r) {
    pairTried = true;
    HeldOutput& held = *lines.held;
    const std::size_t blockRecords = held.capacity / kPackedRecordBytes;
    Partner& p = gPartner;
    p.source = static_cast<unsigned char*>(std::malloc(blockRecords * kSourceRecordBytes));
    if (p.source == nullptr) return;
    // Both threads read the tables: none may be made on first use now.
    if (control.IFVAC != 1) tabvacair(AIRSHIFT);
    p.line.IFVAC = control.IFVAC;
    p.line.values = values;
    p.line.WLMAX = window.WLMAX;
    p.descriptor = source.descriptor;
    pairRecord0 = r - static_cast<std::int64_t>(blockRecords);
    pairOffset0 = held.start;
    if (!pairHeldOutput(held, kPackedRecordBytes, r, convertPartnerBlock)) {
      std::free(p.source);
      p.source = nullptr;
    }
  }

  // Counts the partner's lines now known in the file; r is where the run's
  // thread stands.
  void countPartner(std::size_t bytes, std::int64_t r) {
    const auto n = static_cast<std::int32_t>(bytes / kPackedRecordBytes);
    if (n == 0) return;
    control.NLINES = wrapAdd(control.NLINES, n);
    const std::int32_t before = result.NNEW;
    result.NNEW = wrapAdd(result.NNEW, n);
    if ((static_cast<std::uint32_t>(before) >> 16) != (static_cast<std::uint32_t>(result.NNEW) >> 16)) tick(r);
  }

  // After a step of the pairing: where the run's thread goes on. `own` is
  // the first record of the run's next block when the pairing goes on.
  void afterStep(const PairedStep& step, std::int64_t own) {
    countPartner(step.partnerBytes, own);
    if (step.dropped) {
      // The partner's block ended the window or met a read it could not
      // make: the run's thread goes on from the first record it did not
      // take, with the partner's last line.
      jumpTo = pairRecord0 + (step.end - pairOffset0) / static_cast<std::int64_t>(kPackedRecordBytes);
      line.k = partnerLineBefore(lines.held->block);
    } else if (!step.ended) {
      jumpTo = own;
    }
    followedInBlock = false;
  }

  // Moves the line to the KWL of `bytes8`; false when it lies beyond WLMAX.
  bool follow(const unsigned char* bytes8) {
    followedInBlock = true;
    return line.follow(bytes8);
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

  // Held lines: framed straight into the block being filled, a run of
  // equal KWL at a time, and counted once per run: a signal handler writes
  // the runs counted so far, as if it had come a few lines earlier. Returns
  // the records of the segment taken, `n` unless one lies beyond WLMAX. The
  // counts live in locals here: the stores into the block may alias any
  // member, which would send every count through memory once per line.
  std::int64_t heldSegment(std::int64_t r, const unsigned char* bytes, std::int64_t n) {
    HeldOutput& held = *lines.held;
    HeldRoom room = reserveHeld(held, kPackedRecordBytes);
    std::int32_t NNEW = result.NNEW;
    std::int32_t NLINES = control.NLINES;
    std::int64_t i = 0;
    while (i < n) {
      if (!follow(bytes + 8 * i)) break;
      if (room.records == 0) {
        result.NNEW = NNEW;
        control.NLINES = NLINES;
        // Only a run that fills a block gets a partner.
        if (!pairTried && heldNothingAtStart) tryPairing(r + i);
        if (held.pair != nullptr) {
          const std::size_t blockRecords = held.capacity / kPackedRecordBytes;
          afterStep(handOverPaired(held, lines.offset), r + i + static_cast<std::int64_t>(blockRecords));
          return i;
        }
        handOverHeld(held);
        room = reserveHeld(held, kPackedRecordBytes);  // the whole block: it holds one line at least
      }
      const std::size_t most = std::min<std::size_t>(room.records, static_cast<std::size_t>(n - i));
      const std::size_t taken = convertBlock(line, bytes + 8 * i, most, room.at, [&](std::size_t count) {
        i += static_cast<std::int64_t>(count);
        commitHeld(held, lines.offset, kPackedRecordBytes, count);
        NLINES = wrapAdd(NLINES, static_cast<std::int32_t>(count));
        if (NNEW == 0) printFirstLineWavelength(line.k.wl);
        const std::int32_t before = NNEW;
        NNEW = wrapAdd(NNEW, static_cast<std::int32_t>(count));
        if ((static_cast<std::uint32_t>(before) >> 16) != (static_cast<std::uint32_t>(NNEW) >> 16)) {
          result.NNEW = NNEW;
          control.NLINES = NLINES;
          tick(r + i - 1);
        }
      });
      room.at += taken * kPackedRecordBytes;
      room.records -= taken;
    }
    result.NNEW = NNEW;
    control.NLINES = NLINES;
    return i;
  }

  // One write call per line, converted up to kConvertAhead lines ahead: a
  // run of conversions back to back finds TABLOG in the cache, which the
  // write calls between them push out.
  std::int64_t writtenSegment(std::int64_t r, const unsigned char* bytes, std::int64_t n) {
    alignas(64) unsigned char out[kConvertAhead * kPackedRecordBytes];
    for (std::int64_t done = 0; done < n;) {
      const auto batch = static_cast<std::size_t>(std::min(n - done, kConvertAhead));
      const unsigned char* from = bytes + 8 * done;
      std::size_t ready = 0;
      double firstWl = 0;
      while (ready < batch && follow(from + 8 * ready)) {
        if (ready == 0) firstWl = line.k.wl;
        ready += frameRun(out + kPackedRecordBytes * ready, line.k, from + 8 * ready, batch - ready);
      }
      const bool plain = appendsPlainly(lines, kPackedBodyBytes);
      for (std::size_t i = 0; i < ready; ++i) {
        const unsigned char* record = out + kPackedRecordBytes * i;
        if (plain) {
          appendFramedRecord(lines, record, kPackedRecordBytes);
        } else {
          writeRecordBody(lines, record + kLengthWordBytes, kPackedBodyBytes);
        }
        // Only the run's first line shows its wavelength: a batch's first.
        counted(r + done + static_cast<std::int64_t>(i), firstWl);
      }
      done += static_cast<std::int64_t>(ready);
      if (ready < batch) return done;
    }
    return n;
  }
};

}  // namespace

ConversionResult convertLines(UnitConnection& source, UnitConnection& lines, std::int32_t ISTART,
                              const RunWindow& window, ControlRecord& control) {
  Loop loop{source, lines, ISTART, window, control, {control.RATIOLG, window.IGRIDBEG}, {}, {}, {}};
  loop.line.IFVAC = control.IFVAC;
  loop.line.values = loop.values;
  loop.line.WLMAX = window.WLMAX;
  const bool held = lines.held != nullptr && reserveHeld(*lines.held, kPackedRecordBytes).records > 0;
  loop.heldNothingAtStart = lines.held != nullptr && lines.held->bytes == 0;
  startReadAhead(gSourceAhead, source);
  startProgress(loop.progress);

  for (std::int64_t r = ISTART;;) {
    while (r <= NRECSRC) {
      const AheadRecords ahead = recordsAhead(gSourceAhead, r, kSourceRecordBytes);
      const std::int64_t n = std::min<std::int64_t>(ahead.count, NRECSRC - r + 1);
      const std::int64_t taken =
          held ? loop.heldSegment(r, ahead.bytes, n) : loop.writtenSegment(r, ahead.bytes, n);
      if (loop.jumpTo != 0) {
        r = loop.jumpTo;
        loop.jumpTo = 0;
        continue;
      }
      r += taken;
      if (taken < n) break;
    }
    if (!held || lines.held->pair == nullptr) break;
    // The window or the list ended in the run's block.
    const bool followed = loop.followedInBlock;
    loop.afterStep(endPairing(*lines.held, lines.offset), r);
    if (loop.jumpTo == 0) {
      // Nothing of the run's block was read: the partner read the last line.
      if (!followed) loop.line.k = partnerLineBefore(lines.held->block);
      break;
    }
    r = loop.jumpTo;
    loop.jumpTo = 0;
  }
  // The wavelength of the last record read: the one that stopped the loop,
  // or the last of the list.
  loop.result.WLLAST = loop.line.k.wl;
  endProgress(loop.progress);
  return loop.result;
}

}  // namespace varnel
