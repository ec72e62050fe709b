/*
 * Checks the text appendTraceback writes into a fixed buffer: its columns, the names and order of
 * the frames, the skip count, and that writing it allocates nothing. The probes form a known call
 * chain, Holder's constructor to run to tplProbe, so the innermost lines can be predicted.
 * tracebackLines calls prepareTraceback, runs that chain and splits the buffer into lines, which
 * the column helpers cut up. The allocation test runs the chain itself, because the vector and
 * streams of tracebackLines would allocate.
 */
#include "runtime/traceback.h"
#include "support/diagnostics.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// Counting malloc: forwards to the C library's allocator and counts the calls
// made while a window is open. AddressSanitizer owns malloc; no count there.
#if defined(__SANITIZE_ADDRESS__)
#define VARNEL_TEST_COUNTS_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNEL_TEST_COUNTS_MALLOC 0
#endif
#endif
#ifndef VARNEL_TEST_COUNTS_MALLOC
// The default when neither branch above has set it. The __has_feature test sits in a nested #if
// because a preprocessor without that operator could not parse it on the #elif line.
#define VARNEL_TEST_COUNTS_MALLOC 1
#endif

#if VARNEL_TEST_COUNTS_MALLOC
namespace {
volatile bool gCountingAllocations = false;
volatile int gAllocations = 0;
// Runs inside malloc, so it must not allocate, or it would call itself without end.
void countAllocation() {
  if (gCountingAllocations) gAllocations = gAllocations + 1;
}
}  // namespace

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size) {
  countAllocation();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  countAllocation();
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
  countAllocation();
  return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }
}
#endif

namespace varnel {
namespace {

using testing::kTracebackHeader;

char gText[16384];

// The probes: a constructor calls a const member, which calls a function
// template whose std::string result gives it an ABI tag in its mangled name.
template <typename T>
[[gnu::noinline]] std::string tplProbe(TextBuffer& out, int skipFrames) {
  appendTraceback(out, skipFrames);
  asm volatile("" ::: "memory");  // no tail call: the frame must stay
  return {};
}

struct Holder {
  [[gnu::noinline]] Holder(TextBuffer& out, int skipFrames) {
    run(out, skipFrames);
    asm volatile("" ::: "memory");
  }
  [[gnu::noinline]] void run(TextBuffer& out, int skipFrames) const {
    tplProbe<int>(out, skipFrames);
    asm volatile("" ::: "memory");
  }
};

std::vector<std::string> tracebackLines(int skipFrames) {
  prepareTraceback();
  TextBuffer out{gText, sizeof gText};
  Holder probe(out, skipFrames);
  std::vector<std::string> lines;
  std::istringstream in(std::string(out.view()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A line too short for the column gives an empty string, so a comparison fails instead of substr
// throwing. Two spaces separate the columns: the PC starts at 0 + 17 + 2 = 19 and the routine at
// 19 + 8 + 2 = 29.
std::string field(const std::string& line, std::size_t from, std::size_t width) {
  return line.size() < from + width ? std::string() : line.substr(from, width);
}
std::string image(const std::string& line) { return field(line, 0, 17); }
std::string routine(const std::string& line) { return field(line, 29, 17); }
// resize cuts as well as pads, so a longer name loses its tail; "__libc_start_main" fills the 17
// columns exactly.
std::string padded(std::string s) {
  s.resize(17, ' ');
  return s;
}

std::string executableName() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  // readlink writes no terminating null, so the length comes from its result; a failure gives an
  // empty name.
  std::string name(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  return padded(name.substr(name.rfind('/') + 1).substr(0, 17));
}

TEST(TracebackTest, HeaderAndFrameLinesKeepTheirColumns) {
  const std::vector<std::string> lines = tracebackLines(0);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], kTracebackHeader);
  const std::regex frame("^.{17}  [0-9A-F]{8}  .{17}     Unknown  Unknown$");
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], frame)) << lines[i];
}

TEST(TracebackTest, FramesNameImageAndRoutineInnermostFirst) {
  const std::vector<std::string> lines = tracebackLines(0);
  ASSERT_GE(lines.size(), 4u);
  const std::string exe = executableName();
  EXPECT_EQ(image(lines[1]), exe);
  EXPECT_EQ(routine(lines[1]), padded("tplProbe<int>"));
  EXPECT_EQ(routine(lines[2]), padded("Holder::run"));
  EXPECT_EQ(routine(lines[3]), padded("Holder::Holder"));

  // The PC is the offset within the image: here a return address in tplProbe.
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&tplProbe<int>), &info), 0);
  const auto start = reinterpret_cast<std::uintptr_t>(&tplProbe<int>) -
                     reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  const auto pc = std::stoull(field(lines[1], 19, 8), nullptr, 16);
  // A return address follows the call, so it lies above the function's start; 0x400 is the upper
  // bound put on the size of tplProbe's code.
  EXPECT_GT(pc, start);
  EXPECT_LT(pc, start + 0x400);

  // Library frames are named from their dynamic symbols.
  bool startMain = false;
  for (const std::string& line : lines)
    startMain = startMain || (image(line) == padded("libc.so.6") && routine(line) == padded("__libc_start_main"));
  EXPECT_TRUE(startMain);
}

TEST(TracebackTest, SkipFramesDropsTheInnermostCallers) {
  const std::vector<std::string> lines = tracebackLines(2);
  ASSERT_GE(lines.size(), 2u);
  // The two skipped frames are tplProbe and Holder::run.
  EXPECT_EQ(routine(lines[1]), padded("Holder::Holder"));
}

TEST(TracebackTest, AppendingAllocatesNothing) {
#if VARNEL_TEST_COUNTS_MALLOC
  prepareTraceback();
  gAllocations = 0;
  gCountingAllocations = true;
  // The volatile pointer keeps the compiler from removing a malloc and free pair whose memory goes
  // unused.
  void* (*volatile allocate)(std::size_t) = std::malloc;
  std::free(allocate(64));  // the count sees the allocator
  gCountingAllocations = false;
  ASSERT_GT(gAllocations, 0);

  gAllocations = 0;
  gCountingAllocations = true;
  TextBuffer out{gText, sizeof gText};
  Holder probe(out, 0);
  // The window closes before the assertions, which may allocate themselves.
  gCountingAllocations = false;
  EXPECT_EQ(gAllocations, 0);
  EXPECT_NE(out.view().find("tplProbe<int>"), std::string_view::npos);
#else
  GTEST_SKIP() << "AddressSanitizer owns malloc; its calls cannot be counted here";
#endif
}

}  // namespace
}  // namespace varnel
