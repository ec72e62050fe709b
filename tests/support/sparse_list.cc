/*
 * Makes source lists of full length that hold data only at their two ends, and works out the KWL
 * values and record numbers such lists need. A tail's length fixes its record numbers, so padding
 * has to come before writing.
 */
#include "support/sparse_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <stdexcept>

namespace varnel::testing {

void writeSparseList(const std::string& path, const SourceLineRecord& first,
                     const std::vector<SourceLineRecord>& tail, std::int64_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  std::vector<unsigned char> out(8 * tail.size());
  for (std::size_t i = 0; i < tail.size(); ++i) encodeSourceRecord(tail[i], &out[8 * i]);
  unsigned char head[8];
  encodeSourceRecord(first, head);
  const auto tailStart = static_cast<off_t>(kFullListBytes - static_cast<std::int64_t>(out.size()));
  // The cut comes last because writing the tail after it would lengthen the file again. A short
  // write counts as a failure.
  bool ok = ::ftruncate(fd, static_cast<off_t>(kFullListBytes)) == 0 &&
            ::pwrite(fd, head, 8, 0) == 8 &&
            ::pwrite(fd, out.data(), out.size(), tailStart) == static_cast<ssize_t>(out.size()) &&
            ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

std::int32_t kwlAtOrAbove(double wl) {
  // Starting below the estimate keeps a rounding error in the logarithm from skipping the smallest
  // k, since the loop can only climb.
  auto k = static_cast<std::int32_t>(std::floor(std::log(wl) / STEPSRC)) - 2;
  while (std::exp(static_cast<double>(k) * STEPSRC) < wl) ++k;
  return k;
}

}  // namespace varnel::testing

namespace varnel::testing {

// The last probe may lie on either side of the boundary: were NRECSRC 10, both 4 and 5 would probe
// 5, 3, 4 and return 4.
std::int64_t searchStartRecord(std::int64_t firstAtOrAbove) {
  std::int64_t low = 1, high = NRECSRC, probe = 0;
  do {
    probe = (low + high) / 2;
    (probe < firstAtOrAbove ? low : high) = probe;
  } while (high - low > 1);
  return probe;
}

void padSoSearchEndsOn(std::vector<SourceLineRecord>& tail, std::size_t firstAtOrAbove) {
  for (int i = 0; i < 64; ++i) {
    const std::int64_t a = tailRecordNumber(tail.size(), firstAtOrAbove);
    if (searchStartRecord(a) == a) return;
    // The tail's end is fixed at the last record, so each copy lowers the chosen record's number
    // by one. The tail must not be empty.
    tail.push_back(tail.back());
  }
  throw std::runtime_error("no padding makes the search end on the chosen record");
}

}  // namespace varnel::testing
