// Whole runs are processes: the tests start several at once from a few
// threads, each run checked on its own, the findings reported afterwards on
// the test's thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace varnel::testing {

using Problems = std::vector<std::string>;

// check(i) for every i below count; element i of the result is what check(i)
// found wrong (an exception counts as one finding).
template <typename Check>
std::vector<Problems> checkInParallel(std::size_t count, Check check) {
  std::vector<Problems> results(count);
  std::atomic<std::size_t> next{0};
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) {
        try {
          results[i] = check(i);
        } catch (const std::exception& e) {
          results[i] = {std::string("the harness failed: ") + e.what()};
        }
      }
    });
  for (std::thread& t : pool) t.join();
  return results;
}

}  // namespace varnel::testing
