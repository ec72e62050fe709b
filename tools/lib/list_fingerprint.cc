#include "lib/list_fingerprint.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "lib/command_errors.h"
#include "lib/file_access.h"

namespace varnel::toolkit {

namespace {

// 64 blocks of 4 KiB, the first and the last among them: a list made with
// another seed or cut differs in all of them, and reading them costs next
// to nothing against a window's run.
constexpr std::int64_t kSamples = 64;
constexpr std::size_t kBlock = 4096;

// FNV-1a, 64 bits: no protection against a list made to collide, only a
// check that it is the same one.
struct Fnv {
  std::uint64_t h = 14695981039346656037ull;
  void add(const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  }
};

}  // namespace

std::string listFingerprint(const std::string& path) {
  const ReadOnlyFile file(path);
  Fnv f;
  unsigned char size[8];
  for (int i = 0; i < 8; ++i) size[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(file.size) >> (8 * i));
  f.add(size, sizeof size);
  std::vector<unsigned char> block(kBlock);
  const std::int64_t last = file.size > static_cast<std::int64_t>(kBlock) ? file.size - static_cast<std::int64_t>(kBlock) : 0;
  for (std::int64_t i = 0; i < kSamples; ++i) {
    const std::int64_t at = last * i / (kSamples - 1);
    f.add(block.data(), file.readAt(at, block.data(), block.size()));
  }
  return fmt::format("{:016x}", f.h);
}

std::string listChangedSincePlan(const WindowPlan& plan) {
  if (plan.listFingerprint.empty()) return "";
  std::string now;
  try {
    now = listFingerprint(plan.list);
  } catch (const DataError&) {
    return "";
  }
  if (now == plan.listFingerprint) return "";
  return fmt::format("{}: is not the list the plan was made from (fingerprint {}, the plan's {}: replaced or "
                     "changed since): the window is not run from it",
                     plan.list, now, plan.listFingerprint);
}

}  // namespace varnel::toolkit
