// Physical floors for the benchmark: what the same bytes and the same
// transcendental work cost with nothing else around them.
//   floor write RECORDS BLOCK FILE   append RECORDS*40 bytes in BLOCK-byte writes
//   floor read FILE BLOCK            read FILE in BLOCK-byte reads
//   floor explog RECORDS             RECORDS exp and log evaluations
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: floor write RECORDS BLOCK FILE | read FILE BLOCK | explog RECORDS\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "write" && argc == 5) {
    const long long records = std::atoll(argv[2]);
    const std::size_t block = static_cast<std::size_t>(std::atoll(argv[3]));
    int fd = ::open(argv[4], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 1;
    const long long total = records * 40;
    std::vector<unsigned char> buf(block < 40 ? 40 : block, 0x20);
    long long done = 0;
    while (done < total) {
      std::size_t n = static_cast<std::size_t>(std::min<long long>(static_cast<long long>(block), total - done));
      if (::pwrite(fd, buf.data(), n, done) != static_cast<ssize_t>(n)) return 1;
      done += static_cast<long long>(n);
    }
    return ::close(fd) == 0 ? 0 : 1;
  }
  if (mode == "read" && argc == 4) {
    int fd = ::open(argv[2], O_RDONLY);
    if (fd < 0) return 1;
    std::vector<unsigned char> buf(static_cast<std::size_t>(std::atoll(argv[3])));
    unsigned sum = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      sum += buf[0];
    }
    return sum == 12345 ? 3 : 0;
  }
  if (mode == "explog") {
    const long long records = std::atoll(argv[2]);
    volatile double sink = 0;
    double x = 11407565.0;
    for (long long i = 0; i < records; ++i) {
      double w = std::exp((x + static_cast<double>(i & 1023)) * 4.999998750699306e-7);
      sink = sink + std::log(w);
    }
    return sink == 1.5 ? 3 : 0;
  }
  std::fprintf(stderr, "floor: unknown mode\n");
  return 2;
}
