// Hundreds of random control records, every item random down to the DECKJ
// bits, against a sparse full-size list whose few hundred tail records span
// the whole wavelength range. Each run either appends whole records and
// rewrites the control record with the new count and nothing else changed,
// or refuses the record with its numbered diagnostic and touches nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <random>

#include "support/diagnostics.h"
#include "app/arithmetic_mode.h"
#include "app/run_test_support.h"
#include "fault/parallel_runs.h"
#include "runtime/messages.h"

namespace varnel::testing {
namespace {

constexpr int kRuns = 400;
constexpr std::uint64_t kDefaultSeed = 0x5eed2848;

struct Random {
  std::mt19937_64 bits;
  explicit Random(std::uint64_t seed) : bits(seed) {}
  std::uint64_t below(std::uint64_t n) { return bits() % n; }
  double unit() { return static_cast<double>(bits() >> 11) * 0x1p-53; }
  double between(double a, double b) { return a + (b - a) * unit(); }
  double logBetween(double a, double b) { return std::exp(between(std::log(a), std::log(b))); }
  template <typename T>
  T anyBits() {
    using Raw =
        std::conditional_t<sizeof(T) == 8, std::uint64_t,
                           std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint16_t>>;
    return std::bit_cast<T>(static_cast<Raw>(bits()));
  }
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

double randomWlbeg(Random& r) {
  switch (r.below(24)) {
    case 0:
      return kNaN;
    case 1:
      return kInf;
    case 2:
      return -kInf;
    case 3:
      return 0.0;
    case 4:
      return -0.0;
    case 5:
      return -r.logBetween(1e-3, 1e4);
    case 6:
      return std::bit_cast<double>(1 + r.below((1ull << 52) - 1));  // subnormal
    case 7:
      return r.logBetween(1e-300, 1e-10);
    case 8:
      return r.between(1e-3, 2.0);
    case 9:
      return r.between(2.0, 300.0);
    case 10:
      return r.logBetween(1e4, 1e8);
    case 11:
      return r.logBetween(1e100, 1e308);
    case 12:
      return r.anyBits<double>();
    default:
      return r.logBetween(300.0, 10000.0);  // in the list
  }
}

double randomWidth(Random& r) {
  switch (r.below(10)) {
    case 0:
      return -r.between(0.0, 10.0);
    case 1:
      return 0.0;
    case 2:
      return r.between(200.0, 20000.0);
    case 3:
      return 1e300;
    case 4:
      return kInf;
    case 5:
      return kNaN;
    case 6:
      return -kInf;
    case 7:
      return r.between(2.0, 200.0);
    default:
      return r.between(0.0, 2.0);
  }
}

// A grid step whose quotient ln(WLBEG) / RATIOLG lies near one end of the
// 32-bit range, on either side of it.
double stepNearTheIndexLimits(Random& r, double wlbeg) {
  const double ends[] = {2147483647.0, 2147483646.0, -2147483648.0, -2147483649.0};
  const double offsets[] = {-1.0, -0.5, -1e-3, 0.0, 1e-3, 0.5, 1.0};
  double q = ends[r.below(4)] + offsets[r.below(7)];
  q = std::log(wlbeg) < 0 ? -std::abs(q) : std::abs(q);
  return std::log(wlbeg) / q;
}

double randomRatiolg(Random& r, double wlbeg) {
  switch (r.below(24)) {
    case 0:
      return kNaN;
    case 1:
      return kInf;
    case 2:
      return -kInf;
    case 3:
      return 0.0;
    case 4:
      return -0.0;
    case 5:
      return -r.logBetween(1e-8, 1.0);
    case 6:
      return std::bit_cast<double>(1 + r.below((1ull << 52) - 1));
    case 7:
      return r.logBetween(1e-300, 1e-10);  // quotients far beyond 32 bits
    case 8:
      return r.logBetween(1.0, 1e3);
    case 9:
      return 1e300;
    case 10:
      return r.anyBits<double>();
    case 11:
    case 12:
    case 13:
      return stepNearTheIndexLimits(r, wlbeg);
    default:
      return r.logBetween(1e-8, 1e-3);
  }
}

std::int32_t randomInt(Random& r) {
  const std::int32_t picks[] = {0,
                                1,
                                2,
                                -1,
                                -5,
                                5,
                                std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max(),
                                std::numeric_limits<std::int32_t>::max() - 3};
  return r.below(3) == 0 ? r.anyBits<std::int32_t>() : picks[r.below(std::size(picks))];
}

ControlRecord randomControl(Random& r) {
  ControlRecord c;
  c.NLINES = randomInt(r);
  c.LENGTH = r.anyBits<std::int32_t>();
  c.IFVAC = randomInt(r);
  c.IFNLTE = r.anyBits<std::int32_t>();
  c.N19 = r.anyBits<std::int32_t>();
  c.TURBV = r.anyBits<float>();
  for (float& d : c.DECKJ) d = r.anyBits<float>();
  c.IFPRED = r.anyBits<std::int32_t>();
  c.WLBEG = randomWlbeg(r);
  c.WLEND = c.WLBEG + randomWidth(r);
  // The sparse list's hole reads as 1 nm lines: a window from below 2 nm
  // into the list would convert all 65 million of them. Such windows end
  // below the list here.
  if (c.WLBEG > 0 && c.WLBEG <= 2 && !(c.WLEND < 299.0)) c.WLEND = r.between(-10.0, 298.0);
  c.RESOLU = r.anyBits<double>();
  c.RATIO = r.anyBits<double>();
  c.RATIOLG = randomRatiolg(r, c.WLBEG);
  c.CUTOFF = r.anyBits<float>();
  c.LINOUT = randomInt(r);
  return c;
}

// The run's refusal of values that give no grid start: WLBEG, then RATIOLG
// must be a positive finite number, and the grid start g = ln(WLBEG) /
// RATIOLG and g + 1 must fit in 32 bits. In the run's arithmetic mode.
int refusalFor(const ControlRecord& c) {
  const double wlbeg = c.WLBEG, ratiolg = c.RATIOLG;
  if (!(wlbeg > 0.0) || !std::isfinite(wlbeg)) return kBadWindowStart;
  if (!(ratiolg > 0.0) || !std::isfinite(ratiolg)) return kBadGridStep;
  const double q = std::log(wlbeg) / ratiolg;
  if (!(q > -2147483649.0 && q < 2147483647.0)) return kGridIndexRange;
  if (std::isnan(c.WLEND)) return kBadWindowEnd;
  return 0;
}

std::int32_t wrappingAdd(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

std::int32_t negatedMagnitude(std::int32_t v) {
  return v > 0 ? -v : v;  // INT_MIN and 0 stay
}

std::uint32_t wordAt(const std::string& s, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

constexpr std::size_t kTail = 300;

struct PropertyList {
  ScratchDir dir;
  std::string path = dir.file("list");
  PropertyList() {
    Random r(7);
    std::vector<SourceRecord> tail;
    const std::int64_t first = toolkit::kDefaultFirstKwl, last = toolkit::kDefaultLastKwl;
    for (std::size_t i = 0; i < kTail; ++i) {
      const auto kwl =
          static_cast<std::int32_t>(first + (last - first) * static_cast<std::int64_t>(i) /
                                                static_cast<std::int64_t>(kTail - 1));
      tail.push_back({kwl, r.anyBits<std::int16_t>(), r.anyBits<std::int16_t>()});
    }
    writeSparseList(path, {toolkit::kDefaultFirstKwl, 5, 5}, tail);
  }
};

Problems runOne(const std::string& list, const ControlRecord& c, int refusal, int& converted) {
  Problems problems;
  auto fail = [&](const std::string& what) { problems.push_back(what); };
  RunFiles f;
  const std::string oldLines(40, '\x07');
  writeFile(f.lines, oldLines);
  writeFile(f.spare, "spare");
  f.writeControl(c);
  const std::string control = readFile(f.control);
  RunOptions options;
  options.timeoutSeconds = 60;
  const RunResult r = runVarnel(f.dir, {{"FORT11", list}}, options);
  if (r.timedOut || r.termSignal != 0) {
    fail("the run hung or died by signal " + std::to_string(r.termSignal));
    return problems;
  }
  if (readFile(f.spare) != "spare") fail("unit 14 changed");
  const std::string lines = readFile(f.lines), after = readFile(f.control);

  if (refusal != 0) {
    if (r.exitStatus != refusal)
      fail("expected refusal " + std::to_string(refusal) + ", got status " +
           std::to_string(r.exitStatus) + "\n" + r.err.substr(0, 300));
    // No system call failed: the numbered line comes first.
    if (r.err.rfind(diagnosticLine(refusal, 93, f.control), 0) != 0)
      fail("the diagnostic is\n" + r.err.substr(0, 300));
    if (!r.out.empty()) fail("a refused record still printed console lines");
    if (lines != oldLines) fail("a refused record changed unit 12");
    if (after != control) fail("a refused record changed unit 93");
    return problems;
  }

  if (r.exitStatus != 0) {
    fail("expected success, got status " + std::to_string(r.exitStatus) + "\n" +
         r.err.substr(0, 300));
    return problems;
  }
  if (lines.compare(0, oldLines.size(), oldLines) != 0) fail("unit 12 lost its old bytes");
  const std::size_t appended = lines.size() - oldLines.size();
  if (appended % 40 != 0) {
    fail("unit 12 ends inside a record");
    return problems;
  }
  const auto nnew = static_cast<std::int32_t>(appended / 40);
  converted = nnew;
  if (appended / 40 > kTail + 1)
    fail("more lines than the list's tail holds: " + std::to_string(nnew));
  for (std::size_t at = oldLines.size(); at < lines.size(); at += 40) {
    // Framing, the constant 534 and the closing zero of every record.
    if (wordAt(lines, at) != 32 || wordAt(lines, at + 36) != 32 ||
        wordAt(lines, at + 4 + 8) != 534 || wordAt(lines, at + 4 + 28) != 0) {
      fail("a malformed line record at byte " + std::to_string(at));
      break;
    }
  }
  const std::int32_t nlines = wrappingAdd(c.NLINES, nnew);
  if (after != rewrittenControl(control, nlines, negatedMagnitude(c.LINOUT)))
    fail("unit 93 is not the old record with NLINES + NNEW and LINOUT = -|LINOUT|");
  const std::vector<std::string> out = linesOf(r.out);
  if (out.size() < 3 || out[out.size() - 3] != i10(nnew) + " IS LAST LINE" ||
      out.back() != i10(nlines) + " LINES WRITTEN ON TAPE 12")
    fail("the summary does not count the lines appended");
  return problems;
}

TEST(ControlPropertyTest, RandomRecordsSucceedConsistentlyOrAreRefusedWithTheirNumber) {
  std::uint64_t seed = kDefaultSeed;
  if (const char* s = std::getenv("VARNEL_PROPERTY_SEED")) seed = std::strtoull(s, nullptr, 0);
  setArithmeticMode();
  Random r(seed);
  std::vector<ControlRecord> records;
  std::vector<int> refusals;
  for (int i = 0; i < kRuns; ++i) {
    records.push_back(randomControl(r));
    refusals.push_back(refusalFor(records.back()));
  }
  const PropertyList list;
  std::vector<int> converted(records.size(), 0);
  const std::vector<Problems> results = checkInParallel(records.size(), [&](std::size_t i) {
    return runOne(list.path, records[i], refusals[i], converted[i]);
  });

  std::map<int, int> outcomes;
  int reported = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    ++outcomes[refusals[i]];
    for (const std::string& p : results[i])
      if (++reported <= 30)
        ADD_FAILURE() << "record " << i << " (seed " << seed << "; WLBEG " << records[i].WLBEG
                      << ", WLEND " << records[i].WLEND << ", RATIOLG " << records[i].RATIOLG
                      << ", IFVAC " << records[i].IFVAC << "): " << p;
  }
  // The draw must reach every outcome, or the property says little.
  for (int outcome : {0, kBadWindowStart, kBadGridStep, kGridIndexRange})
    EXPECT_GE(outcomes[outcome], 10) << "outcome " << outcome;
  EXPECT_GE(std::count_if(converted.begin(), converted.end(), [](int n) { return n > 0; }), 10);
  std::printf(
      "control records tried: %d (seed %llu): %d run (%ld appending lines), %d / %d / %d refused "
      "with %d / %d / %d\n",
      kRuns, static_cast<unsigned long long>(seed), outcomes[0],
      static_cast<long>(
          std::count_if(converted.begin(), converted.end(), [](int n) { return n > 0; })),
      outcomes[kBadWindowStart], outcomes[kBadGridStep], outcomes[kGridIndexRange], kBadWindowStart,
      kBadGridStep, kGridIndexRange);
}

}  // namespace
}  // namespace varnel::testing
