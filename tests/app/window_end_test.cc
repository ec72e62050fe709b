// The silent search for the last record of the window, on the shared list.
#include "app/window_end.h"

#include <fcntl.h>
#include <unistd.h>

#include "app/line_conversion_math.h"
#include "support/run_fixtures.h"
#include "support/sparse_list.h"
#include "tables/airshift.h"

namespace varnel::testing {
namespace {

const bool kTablesFilled = (tabvacair(AIRSHIFT), true);

struct Descriptor {
  int fd;
  explicit Descriptor(const std::string& path) : fd(::open(path.c_str(), O_RDONLY)) {}
  ~Descriptor() { ::close(fd); }
};

double wlOf(const std::string& list, std::int64_t record, std::int32_t ifvac) {
  return lineWavelengths(readSourceRecord(list, record).KWL, ifvac).wl;
}

TEST(WindowEndTest, FindsTheLastRecordAtOrBelowWlmaxAsTheConversionComparesIt) {
  const std::string list = sharedListPath();
  Descriptor d(list);
  ASSERT_GE(d.fd, 0);
  struct Case {
    std::int64_t from;
    double WLMAX;
    std::int32_t ifvac;
  };
  // A wavelength that equals a record's exactly: the last of the records
  // sharing its KWL must be found, not the first.
  const double exact = wlOf(list, 20000000, 0);
  const Case cases[] = {
      {9569577, 502.0, 0},       {9569577, 502.0, 1},   {1000, 300.1, 1},
      {20000000 - 5, exact, 0},  {60000000, 20000.0, 1}, {65912355, 9999.99, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " " << c.WLMAX << " " << c.ifvac);
    ASSERT_LE(wlOf(list, c.from, c.ifvac), c.WLMAX);
    const std::int64_t last = lastRecordOfWindow(d.fd, c.from, c.WLMAX, c.ifvac);
    ASSERT_GE(last, c.from);
    EXPECT_LE(wlOf(list, last, c.ifvac), c.WLMAX);
    if (last < NRECSRC) {
      EXPECT_GT(wlOf(list, last + 1, c.ifvac), c.WLMAX);
    }
  }
  EXPECT_EQ(lastRecordOfWindow(d.fd, 60000000, 20000.0, 1), NRECSRC);
}

// Air wavelengths from 199.95 nm up take the table's first shift, which
// brings them back below a WLMAX of 199.92 nm: the conversion stops at the
// one record between, and a bisection on wavelengths alone would miss it.
TEST(WindowEndTest, TheConversionStopsAtTheFirstRecordAboveWlmaxThoughAirWavelengthsFallBackBelowIt) {
  ScratchDir dir;
  std::vector<SourceLineRecord> tail{{kwlAtOrAbove(199.0), 5, 5}, {kwlAtOrAbove(199.93), 5, 5}};
  tail.insert(tail.end(), 50, {kwlAtOrAbove(199.96), 5, 5});
  tail.insert(tail.end(), 50, {kwlAtOrAbove(300.0), 5, 5});
  writeSparseList(dir.file("list"), {kwlAtOrAbove(150.0), 5, 5}, tail);
  Descriptor d(dir.file("list"));
  ASSERT_GE(d.fd, 0);
  const double WLMAX = 199.92;
  ASSERT_LE(lineWavelengths(tail[2].KWL, 0).wl, WLMAX);
  const auto record = [&](std::size_t i) { return tailRecordNumber(tail.size(), i); };
  struct Case {
    std::size_t from;
    std::int32_t ifvac;
    std::size_t last;
  };
  const Case cases[] = {{0, 0, 0}, {0, 1, 0}, {2, 0, 51}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " " << c.ifvac);
    EXPECT_EQ(lastRecordOfWindow(d.fd, record(c.from), WLMAX, c.ifvac), record(c.last));
  }
}

TEST(WindowEndTest, AListThatCannotBeReadGivesNoTotal) {
  ScratchDir dir;
  writeFile(dir.file("short"), std::string(800, '\0'));  // 100 records
  Descriptor shortList(dir.file("short"));
  EXPECT_EQ(lastRecordOfWindow(shortList.fd, 1, 1e9, 1), 0);
  EXPECT_EQ(lastRecordOfWindow(-1, 1, 1e9, 1), 0);
}

}  // namespace
}  // namespace varnel::testing
