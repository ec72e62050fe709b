#include "app/line_conversion.h"

#include <algorithm>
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
      const unsigned char* rec = bytes + 8 * i;
      if (!follow(rec)) break;
      if (room == 0) {
        // Only a run that fills a block gets a writer thread.
        overlapHeldOutput(lines);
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
