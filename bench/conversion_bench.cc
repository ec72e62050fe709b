// The per-line conversion alone: lineWavelengths plus packLine for one
// source record, in vacuum and in air. One iteration converts one line, so
// the time column is the time per line. ExpLog is the exp plus log that
// every line needs, for scale.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "app/line_conversion_math.h"
#include "formats/source_line.h"
#include "runtime/arithmetic_mode.h"
#include "tables/airshift.h"
#include "tables/tablog.h"

namespace {

using namespace varnel;

constexpr std::int32_t kKwl500nm = 12429222;
constexpr std::size_t kRecords = 4096;  // 32 KiB of records, a power of two

// Consecutive records of a dense list near 500 nm: KWL ascends by 0 or 1
// (about one line in ten moves it on), so the air table is read in order as
// in a run; the codes cover the whole 16-bit range.
std::vector<SourceLineRecord> sampleRecords() {
  std::vector<SourceLineRecord> records(kRecords);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 32);
  };
  std::int32_t KWL = kKwl500nm;
  for (SourceLineRecord& r : records) {
    KWL += next() % 10 == 0 ? 1 : 0;
    r.KWL = KWL;
    r.KVALUE = static_cast<std::int16_t>(static_cast<std::uint16_t>(next()));
    r.KLOGF = static_cast<std::int16_t>(static_cast<std::uint16_t>(next()));
  }
  return records;
}

void prepareTables() {
  static const bool ready = [] {
    setArithmeticMode();
    tabvacair(AIRSHIFT);
    return true;
  }();
  (void)ready;
}

void BM_Line(benchmark::State& state, std::int32_t IFVAC) {
  prepareTables();
  const std::vector<SourceLineRecord> records = sampleRecords();
  // Grid of the whole-list run of the bench: WLBEG 100 nm, RATIOLG 2e-6.
  const ConversionValues values{2.0e-6, 2302585};
  std::size_t i = 0;
  for (auto _ : state) {
    const SourceLineRecord& src = records[i];
    const LineWavelengths w = lineWavelengths(src.KWL, IFVAC);
    PackedLineRecord packed = packLine(src, w, values);
    benchmark::DoNotOptimize(packed);
    i = (i + 1) & (kRecords - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Line, vacuum, 1);
BENCHMARK_CAPTURE(BM_Line, air, 0);

void BM_ExpLog(benchmark::State& state) {
  prepareTables();
  const std::vector<SourceLineRecord> records = sampleRecords();
  std::size_t i = 0;
  for (auto _ : state) {
    double w = std::exp(static_cast<double>(records[i].KWL) * STEPSRC);
    double l = std::log(w);
    benchmark::DoNotOptimize(l);
    i = (i + 1) & (kRecords - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExpLog);

}  // namespace

BENCHMARK_MAIN();
