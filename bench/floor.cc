// Physical floors for the benchmark: what the same bytes and the same
// transcendental work cost with nothing else around them, and a wall clock
// with peak memory for whole processes.
//   floor write RECORDS BLOCK FILE   write RECORDS*40 bytes to FILE in BLOCK-byte calls
//   floor read FILE BLOCK            read FILE in BLOCK-byte calls
//   floor explog RECORDS             RECORDS exp and log evaluations
//   floor time CMD [ARG...]          run CMD (its stdout to /dev/null), then print
//                                    "WALL_S PEAK_RSS_KIB USER_S SYS_S"; exits with CMD's status
//   floor rss CMD [ARG...]           the same, printing PEAK_RSS_KIB alone
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: floor write RECORDS BLOCK FILE | read FILE BLOCK | explog RECORDS |"
               " time CMD... | rss CMD...\n");
  return 2;
}

double now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int writeFloor(long long records, std::size_t block, const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 1;
  const long long total = records * 40;
  std::vector<unsigned char> buf(std::max<std::size_t>(block, 40), 0x20);
  long long done = 0;
  // Consecutive offsets, like an appended unit: the position is the caller's.
  while (done < total) {
    const auto n = static_cast<std::size_t>(std::min<long long>(static_cast<long long>(block), total - done));
    if (::pwrite(fd, buf.data(), n, done) != static_cast<ssize_t>(n)) return 1;
    done += static_cast<long long>(n);
  }
  return ::close(fd) == 0 ? 0 : 1;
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
    const double w = std::exp((x + static_cast<double>(i & 1023)) * 4.999998750699306e-7);
    sink = sink + std::log(w);
  }
  return sink == 1.5 ? 3 : 0;
}

int timeCommand(char** argv, bool withWall) {
  const double start = now();
  const pid_t pid = ::fork();
  if (pid < 0) return 125;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    ::execvp(argv[0], argv);
    std::perror(argv[0]);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return 125;
  const double wall = now() - start;
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  if (withWall)
    std::printf("%.6f %ld %.3f %.3f\n", wall, usage.ru_maxrss, seconds(usage.ru_utime),
                seconds(usage.ru_stime));
  else
    std::printf("%ld\n", usage.ru_maxrss);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  if (mode == "write" && argc == 5)
    return writeFloor(std::atoll(argv[2]), static_cast<std::size_t>(std::atoll(argv[3])), argv[4]);
  if (mode == "read" && argc == 4)
    return readFloor(argv[2], static_cast<std::size_t>(std::atoll(argv[3])));
  if (mode == "explog" && argc == 3) return explogFloor(std::atoll(argv[2]));
  if (mode == "time") return timeCommand(argv + 2, true);
  if (mode == "rss") return timeCommand(argv + 2, false);
  return usage();
}
