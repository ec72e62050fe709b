// The text of the progress line: count, total, percentage and time left.
#include "runtime/progress_line.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel {
namespace {

TEST(ProgressTextTest, ShowsTotalPercentAndTimeLeftWhenTheTotalHolds) {
  struct Case {
    long long converted, total;
    double elapsed;
    const char* text;
  };
  const Case cases[] = {
      {1048576, 2662220, 1.0, "varnel: 1048576 of 2662220 lines (39.3%), 1.05 M lines/s, 0:02 left"},
      // Cut, not rounded: not 100.0% before the end; a second left, not none.
      {9996, 10000, 1.0, "varnel: 9996 of 10000 lines (99.9%), 0.01 M lines/s, 0:01 left"},
      {10000, 10000, 2.0, "varnel: 10000 of 10000 lines (100.0%), 0.01 M lines/s, 0:00 left"},
      {1000, 4000000, 1.0, "varnel: 1000 of 4000000 lines (0.0%), 0.00 M lines/s, 1:06:39 left"},
      // No total (not asked yet, or its search failed), or one already passed
      // because the list does not ascend: the count alone.
      {1000, 0, 1.0, "varnel: 1000 lines converted, 0.00 M lines/s, 1 s"},
      {1001, 1000, 2.0, "varnel: 1001 lines converted, 0.00 M lines/s, 2 s"},
  };
  for (const Case& c : cases) {
    char out[128];
    const std::size_t n = formatProgress(out, sizeof out, c.converted, c.total, c.elapsed);
    EXPECT_EQ(std::string(out, n), c.text);
  }
  // The longest line fits an 80-column terminal, so that erasing it works.
  char out[128];
  EXPECT_LT(formatProgress(out, sizeof out, 65912356, 65912356, 0.5), 80u);
  char small[10];
  EXPECT_EQ(formatProgress(small, sizeof small, 65912356, 65912356, 0.5), 9u);
}

}  // namespace
}  // namespace varnel
