// Every input kept in tests/fault/corpus (seeds and whatever the fuzz target
// once caught) read again through the record reader in the normal build.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/record_reader_seam.h"

namespace varnel::fuzzing {
namespace {

std::vector<unsigned char> bytesOf(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RecordReaderCorpusTest, EveryKeptInputReadsAsItsFramingSays) {
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(VARNEL_READER_CORPUS))
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty()) << VARNEL_READER_CORPUS;
  int records = 0;
  for (const auto& p : inputs) {
    SCOPED_TRACE(p.filename().string());
    const std::vector<unsigned char> input = bytesOf(p);
    const ReadOutcome run = readThroughRun(input);
    EXPECT_EQ(compareOutcomes(run, readByFraming(input)), "");
    records += run.failure == 0;
  }
  // The seeds hold records and failures of each kind; a reader that fails
  // everything must not pass for one that agrees with the framing.
  EXPECT_GT(records, 0);
}

// The framing itself, on the cases that decide each failure number.
TEST(RecordReaderCorpusTest, FramingGivesTheNumberOfEachWayARecordEnds) {
  auto word = [](std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    return std::vector<unsigned char>{
        static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
        static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
  };
  auto cat = [](std::initializer_list<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> out{0};  // read by position
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<unsigned char> body(2848, 7), part(1000, 7), rest(1848, 7);
  struct Case {
    const char* what;
    std::vector<unsigned char> input;
    int failure;
  };
  const Case cases[] = {
      {"one record", cat({word(2848), body, word(2848)}), 0},
      {"longer body, extra bytes skipped",
       cat({word(3000), body, std::vector<unsigned char>(152, 1), word(3000)}), 0},
      {"two subrecords", cat({word(-1000), part, word(1000), word(1848), rest, word(-1848)}), 0},
      {"empty file", cat({}), 24},
      {"three bytes", cat({{0x20, 0x0b, 0}}), 24},
      {"length word alone", cat({word(2848)}), 24},
      {"cut inside the body", cat({word(2848), part}), 39},
      {"trailing word missing", cat({word(2848), body}), 39},
      {"end-file record", cat({word(1), {0x1A}, word(1)}), 24},
      {"short body", cat({word(100), std::vector<unsigned char>(100, 1), word(100)}), 67},
      {"continued, then nothing", cat({word(-1000), part, word(1000)}), 24},
      {"smallest length word", cat({word(INT32_MIN), body}), 39},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ReadOutcome framing = readByFraming(c.input);
    EXPECT_EQ(framing.failure, c.failure);
    EXPECT_EQ(compareOutcomes(readThroughRun(c.input), framing), "");
    std::vector<unsigned char> asStream = c.input;
    asStream[0] = 1;
    EXPECT_EQ(compareOutcomes(readThroughRun(asStream), readByFraming(asStream)), "");
  }
}

}  // namespace
}  // namespace varnel::fuzzing
