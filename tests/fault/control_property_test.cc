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

#include "support/parallel_runs.h"
#include "support/run_fixtures.h"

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

// What the run may do with a record, reasoned from the rule rather than
// redone in the run's arithmetic: WLBEG, then RATIOLG must be a positive
// finite number (a subnormal one reads as zero in the run's arithmetic
// mode); the grid start g, ln(WLBEG) / RATIOLG truncated, and g + 1 must be
// 32-bit integers; WLEND must be a number. The quotient is taken in extended
// precision: where the run's double quotient may fall on either side of a
// limit, both outcomes are allowed, and whichever comes must be whole.
bool positiveNumber(double v) { return std::isnormal(v) && v > 0.0; }

bool gridStartFits(long double quotient) {
  const long double g = std::trunc(quotient);
  return g >= std::numeric_limits<std::int32_t>::min() && g + 1 <= std::numeric_limits<std::int32_t>::max();
}

std::vector<int> allowedOutcomes(const ControlRecord& c) {
  if (!positiveNumber(c.WLBEG)) return {95};
  if (!positiveNumber(c.RATIOLG)) return {96};
  const int afterGrid = std::isnan(c.WLEND) ? 99 : 0;
  const long double q = std::log(static_cast<long double>(c.WLBEG)) / c.RATIOLG;
  // A few units in the last place of a double, with room to spare.
  const long double reach = std::fabs(q) * 0x1p-45L;
  const bool low = gridStartFits(q - reach), high = gridStartFits(q + reach);
  if (low && high) return {afterGrid};
  if (!low && !high) return {97};
  return {97, afterGrid};
}

const std::map<int, std::string> kRefusalText = {
    {95, "control record WLBEG is not a positive number"},
    {96, "control record RATIOLG is not a positive number"},
    {97, "control record puts the grid start beyond the 32-bit index range"},
    {99, "control record WLEND is not a number"},
};

std::string describe(const std::vector<int>& outcomes) {
  std::string text;
  for (int o : outcomes) text += (text.empty() ? "" : " or ") + std::to_string(o);
  return text;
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
    std::vector<SourceLineRecord> tail;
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

Problems runOne(const std::string& list, const ControlRecord& c, const std::vector<int>& allowed,
                int& outcome, int& converted) {
  Problems problems;
  auto fail = [&](const std::string& what) { problems.push_back(what); };
  RunFiles f;
  const std::string oldLines = framedRecord(std::string(32, '\x07'));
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

  outcome = r.exitStatus;
  if (std::find(allowed.begin(), allowed.end(), r.exitStatus) == allowed.end()) {
    fail("expected status " + describe(allowed) + ", got " + std::to_string(r.exitStatus) + "\n" +
         r.err.substr(0, 300));
    return problems;
  }
  if (r.exitStatus != 0) {
    // No system call failed: the numbered line comes first.
    const std::string line = diagnosticStart(
        r.exitStatus, kRefusalText.at(r.exitStatus) + ", unit 93, file " + f.control);
    if (r.err.rfind(line, 0) != 0) fail("the diagnostic is\n" + r.err.substr(0, 300));
    if (!r.out.empty()) fail("a refused record still printed console lines");
    if (lines != oldLines) fail("a refused record changed unit 12");
    if (after != control) fail("a refused record changed unit 93");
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
  Random r(seed);
  std::vector<ControlRecord> records;
  std::vector<std::vector<int>> allowed;
  for (int i = 0; i < kRuns; ++i) {
    records.push_back(randomControl(r));
    allowed.push_back(allowedOutcomes(records.back()));
  }
  const PropertyList list;
  std::vector<int> converted(records.size(), 0), seen(records.size(), -1);
  const std::vector<Problems> results = checkInParallel(records.size(), [&](std::size_t i) {
    return runOne(list.path, records[i], allowed[i], seen[i], converted[i]);
  });

  std::map<int, int> outcomes;
  int reported = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    ++outcomes[seen[i]];
    for (const std::string& p : results[i])
      if (++reported <= 30)
        ADD_FAILURE() << "record " << i << " (seed " << seed << "; WLBEG " << records[i].WLBEG
                      << ", WLEND " << records[i].WLEND << ", RATIOLG " << records[i].RATIOLG
                      << ", IFVAC " << records[i].IFVAC << "): " << p;
  }
  // The draw must reach every outcome, or the property says little.
  for (int outcome : {0, 95, 96, 97})
    EXPECT_GE(outcomes[outcome], 10) << "outcome " << outcome;
  EXPECT_GE(std::count_if(converted.begin(), converted.end(), [](int n) { return n > 0; }), 10);
  std::printf(
      "control records tried: %d (seed %llu): %d run (%ld appending lines), %d / %d / %d refused "
      "with 95 / 96 / 97\n",
      kRuns, static_cast<unsigned long long>(seed), outcomes[0],
      static_cast<long>(
          std::count_if(converted.begin(), converted.end(), [](int n) { return n > 0; })),
      outcomes[95], outcomes[96], outcomes[97]);
}

// Next to the 32-bit limits the outcome turns on the grid start's integer
// part: hand-picked steps put ln(WLBEG) / RATIOLG a quarter away from each
// side of the last grid starts that fit (g + 1 must fit as well).
TEST(ControlPropertyTest, GridStartsBesideThe32BitLimits) {
  struct Case {
    double wlbeg, wlend, ratiolg;
    int status;
    const char* quotient;
  };
  const Case cases[] = {
      {500.0, 500.5, 2.8939024089088523e-09, 0, "2147483646.75"},
      {500.0, 500.5, 2.8939024082350632e-09, 97, "2147483647.25"},
      {0.5, 0.6, 3.2277180828054738e-10, 0, "-2147483648.75"},
      {0.5, 0.6, 3.2277180820539621e-10, 97, "-2147483649.25"},
  };
  const PropertyList list;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quotient);
    ControlRecord control = controlFor(c.wlbeg, c.wlend, 1, c.ratiolg);
    int outcome = -1, converted = 0;
    for (const std::string& p : runOne(list.path, control, {c.status}, outcome, converted))
      ADD_FAILURE() << p;
  }
}

}  // namespace
}  // namespace varnel::testing
