// Floors for the benchmark: what the same bytes and the same transcendental
// work cost with nothing else around them. bench/measure times these as
// whole processes, next to varnel.
//   floor write RECORDS BLOCK FILE   write RECORDS*40 bytes to FILE in BLOCK-byte calls; with
//                                    BLOCK 40 also the process that only starts, makes the run's
//                                    40-byte writes and exits
//   floor loop LIST RECORDS FILE     the plain C loop: read LIST in 1 MiB blocks, exp and log per
//                                    record, 40-byte records to FILE in 1 MiB blocks of whole records
//   floor handed RECORDS BLOCK FILE  the same as write, but each block freshly filled by the
//                                    process's first thread in a ring of four and written by a
//                                    second: what a writer thread of another core's blocks costs
//   floor read FILE BLOCK            read FILE in BLOCK-byte calls
//   floor explog RECORDS             RECORDS exp and log evaluations
// write, loop and handed end as a run does: FILE stored (fdatasync), then a
// control record of 2856 bytes put in place of FILE.control (made before the
// clock starts, like a run's control file) by a new file, stored and renamed
// over it, and the directory stored.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kRecordBytes = 40;  // 4-byte length, 32-byte body, 4-byte length
constexpr double kStep = 4.999998750699306e-7;  // natural-log step of the list's KWL

int usage() {
  std::fprintf(stderr,
               "usage: floor write|handed RECORDS BLOCK FILE | loop LIST RECORDS FILE | read FILE BLOCK |"
               " explog RECORDS\n");
  return 2;
}

constexpr std::size_t kControlRecordBytes = 2856;  // 4-byte length, 2848-byte body, 4-byte length

// The end of a run after its last line, with the same syncs: the lines
// stored, then the control record in a new file beside FILE.control, stored,
// renamed over it, and the directory stored.
bool storeLikeARun(int fd, const char* path) {
  if (::fdatasync(fd) != 0) return false;
  const std::string control = std::string(path) + ".control";
  const std::string::size_type slash = control.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : control.substr(0, slash);
  const std::string fresh = control + ".new";
  const int c = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (c < 0) return false;
  const std::vector<unsigned char> record(kControlRecordBytes, 0x20);
  bool stored = ::write(c, record.data(), record.size()) == static_cast<ssize_t>(record.size()) &&
                ::fchmod(c, 0644) == 0 && ::fsync(c) == 0;
  stored = ::close(c) == 0 && stored && ::rename(fresh.c_str(), control.c_str()) == 0;
  const int d = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return false;
  stored = ::fsync(d) == 0 && stored;
  return ::close(d) == 0 && stored;
}

int writeFloor(long long records, std::size_t block, const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 1;
  const long long total = records * static_cast<long long>(kRecordBytes);
  std::vector<unsigned char> buf(std::max<std::size_t>(block, kRecordBytes), 0x20);
  long long done = 0;
  // Consecutive offsets, like an appended unit: the position is the caller's.
  while (done < total) {
    const auto n = static_cast<std::size_t>(std::min<long long>(static_cast<long long>(block), total - done));
    if (::pwrite(fd, buf.data(), n, done) != static_cast<ssize_t>(n)) return 1;
    done += static_cast<long long>(n);
  }
  if (!storeLikeARun(fd, path)) return 1;
  return ::close(fd) == 0 ? 0 : 1;
}

// The writes of writeFloor from a second thread, of blocks the first has
// just filled: what the kernel's copy costs when the bytes sit in another
// core's cache. Spinning waits on both sides, so that only the copy differs.
int handedFloor(long long records, std::size_t block, const char* path) {
  constexpr unsigned kRing = 4;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || block == 0) return 1;
  const long long total = records * static_cast<long long>(kRecordBytes);
  const auto blocks = static_cast<unsigned>((total + static_cast<long long>(block) - 1) / static_cast<long long>(block));
  std::vector<std::vector<unsigned char>> ring(kRing, std::vector<unsigned char>(block));
  std::atomic<unsigned> filled{0}, written{0};
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    for (unsigned i = 0; i < blocks; ++i) {
      while (filled.load(std::memory_order_acquire) <= i) {
      }
      const long long at = static_cast<long long>(i) * static_cast<long long>(block);
      const auto n = static_cast<std::size_t>(std::min<long long>(static_cast<long long>(block), total - at));
      if (::pwrite(fd, ring[i % kRing].data(), n, at) != static_cast<ssize_t>(n)) failed = true;
      written.store(i + 1, std::memory_order_release);
    }
  });
  for (unsigned i = 0; i < blocks; ++i) {
    while (written.load(std::memory_order_acquire) + kRing <= i) {
    }
    std::memset(ring[i % kRing].data(), static_cast<int>(0x20 + i % 64), block);
    filled.store(i + 1, std::memory_order_release);
  }
  writer.join();
  if (failed || !storeLikeARun(fd, path)) return 1;
  return ::close(fd) == 0 ? 0 : 1;
}

// What anyone would write first: no tables, no search, one exp and one log a
// record, whole blocks in and out. The record's values are cheap functions of
// those two so that nothing can be dropped as dead code.
int loopFloor(const char* list, long long records, const char* path) {
  const int in = ::open(list, O_RDONLY);
  const int out = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) return 1;
  std::vector<unsigned char> src(kMiB);
  std::vector<unsigned char> dst(kMiB / kRecordBytes * kRecordBytes);
  std::size_t have = 0;  // bytes of src not yet converted (a record cut by a short read)
  std::size_t held = 0;
  long long at = 0;
  long long done = 0;
  const auto flush = [&] {
    if (held == 0) return true;
    if (::pwrite(out, dst.data(), held, at) != static_cast<ssize_t>(held)) return false;
    at += static_cast<long long>(held);
    held = 0;
    return true;
  };
  while (done < records) {
    const ssize_t n = ::read(in, src.data() + have, src.size() - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    std::size_t p = 0;
    for (; p + 8 <= have && done < records; p += 8, ++done) {
      std::int32_t kwl = 0;
      std::int16_t kvalue = 0;
      std::int16_t klogf = 0;
      std::memcpy(&kwl, &src[p], 4);
      std::memcpy(&kvalue, &src[p + 4], 2);
      std::memcpy(&klogf, &src[p + 6], 2);
      const double wl = std::exp(static_cast<double>(kwl) * kStep);
      const double lg = std::log(wl);
      const std::uint32_t length = 32;
      const auto grid = static_cast<std::int32_t>(lg * 5.0e5 + 0.5);
      const auto factor = static_cast<float>(klogf) * 0.001f;
      const auto value = static_cast<float>(kvalue) * 0.001f;
      const auto wave = static_cast<float>(wl);
      unsigned char* r = &dst[held];
      std::memcpy(r, &length, 4);
      std::memcpy(r + 4, &grid, 4);
      std::memcpy(r + 8, &factor, 4);
      std::memcpy(r + 12, &value, 4);
      std::memcpy(r + 16, &wave, 4);
      std::memset(r + 20, 0, 16);
      std::memcpy(r + 36, &length, 4);
      held += kRecordBytes;
      if (held == dst.size() && !flush()) return 1;
    }
    have -= p;
    std::memmove(src.data(), src.data() + p, have);
  }
  if (!flush() || !storeLikeARun(out, path)) return 1;
  return done == records && ::close(out) == 0 ? 0 : 1;
}

int readFloor(const char* path, std::size_t block) {
  int fd = ::open(path, O_RDONLY);
  if (fd < 0) return 1;
  std::vector<unsigned char> buf(std::max<std::size_t>(block, 1));
  unsigned sum = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    sum += buf[0];
  }
  // Keeps the loop from being dropped as dead code.
  return sum == 12345 ? 3 : 0;
}

int explogFloor(long long records) {
  volatile double sink = 0;
  const double x = 11407565.0;
  for (long long i = 0; i < records; ++i) {
    const double w = std::exp((x + static_cast<double>(i & 1023)) * kStep);
    sink = sink + std::log(w);
  }
  return sink == 1.5 ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  if (mode == "write" && argc == 5)
    return writeFloor(std::atoll(argv[2]), static_cast<std::size_t>(std::atoll(argv[3])), argv[4]);
  if (mode == "handed" && argc == 5)
    return handedFloor(std::atoll(argv[2]), static_cast<std::size_t>(std::atoll(argv[3])), argv[4]);
  if (mode == "loop" && argc == 5) return loopFloor(argv[2], std::atoll(argv[3]), argv[4]);
  if (mode == "read" && argc == 4)
    return readFloor(argv[2], static_cast<std::size_t>(std::atoll(argv[3])));
  if (mode == "explog" && argc == 3) return explogFloor(std::atoll(argv[2]));
  return usage();
}
