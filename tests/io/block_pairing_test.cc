#include "io/block_pairing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "formats/record_framing.h"
#include "io/held_output.h"
#include "io/sequential_file.h"
#include "io/units.h"
#include "support/run_harness.h"

namespace varnel {
namespace {

using testing::RunResult;
using testing::ScratchDir;
using testing::runInChild;

// A framed record of 32 body bytes: who made it, and the three numbers that
// tell which record of which block it is.
std::string record(char who, int block, int number, int count) {
  std::string body(32, '\0');
  body[0] = who;
  body[1] = static_cast<char>(block);
  body[2] = static_cast<char>(number);
  body[3] = static_cast<char>(count);
  return std::string("\x20\0\0\0", 4) + body + std::string("\x20\0\0\0", 4);
}

// The run's thread holds one record in the block being filled.
void holdRunRecord(HeldOutput& held, std::int64_t& offset, int number) {
  const HeldRoom room = reserveHeld(held, 40);
  if (room.records == 0) ::_exit(10);
  unsigned char body[32] = {'R', 0, static_cast<unsigned char>(number), 0};
  frameSingleSubrecord(body, sizeof body, room.at);
  commitHeld(held, offset, 40, 1);
}

// Its records name the block and the source records it was handed; its
// second block (block 3 of the file) comes out short, which ends the
// pairing.
void convert(std::uint32_t block, std::int64_t firstRecord, std::size_t count, unsigned char* out,
             std::atomic<std::size_t>& framed) {
  const std::size_t made = block == 3 ? 1 : count;
  for (std::size_t j = 0; j < made; ++j) {
    unsigned char body[32] = {'P', static_cast<unsigned char>(block),
                              static_cast<unsigned char>(firstRecord + static_cast<std::int64_t>(j)),
                              static_cast<unsigned char>(count)};
    frameSingleSubrecord(body, sizeof body, out + 40 * j);
    framed.store(40 * (j + 1));
  }
}

// Blocks of two records: the run's thread fills blocks 0 and 2, the partner
// converts 1 and 3 from the source records it is handed (101 on, two
// records on for each of its blocks), and the file gets them in order; the
// partner's short block ends the pairing, and the run's block after it
// (empty here) is dropped.
TEST(BlockPairingTest, ThePartnerConvertsEveryOtherBlockAndTheFileGetsThemInOrder) {
  ScratchDir dir;
  const std::string path = dir.file("lines");
  std::ofstream(path) << "old";
  const RunResult r = runInChild(
      [] {
        OpenAttributes a;
        a.access = Access::Append;
        UnitConnection& c = openUnit(45, a);
        holdOutput(c, 2 * 40);
        if (c.held == nullptr) ::_exit(2);
        HeldOutput& held = *c.held;
        holdRunRecord(held, c.offset, 0);
        holdRunRecord(held, c.offset, 1);
        if (!pairHeldOutput(held, 40, 101, convert)) ::_exit(3);
        const PairedStep first = handOverPaired(held, c.offset);
        if (first.ended || first.partnerBytes != 0 || c.offset != 3 + 2 * 80) ::_exit(4);
        holdRunRecord(held, c.offset, 2);
        holdRunRecord(held, c.offset, 3);
        const PairedStep second = handOverPaired(held, c.offset);
        if (second.ended || second.partnerBytes != 80 || c.offset != 3 + 4 * 80) ::_exit(5);
        const PairedStep last = endPairing(held, c.offset);
        if (!last.ended || !last.dropped || last.partnerBytes != 40 || last.end != 3 + 3 * 80 + 40) ::_exit(6);
        if (c.offset != last.end) ::_exit(7);
        // Unpaired again: the next record is held and written as by any unit.
        holdRunRecord(held, c.offset, 4);
        if (writeHeldOutput(held) != 0) ::_exit(8);
      },
      {{"FORT45", path}});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  std::ifstream in(path, std::ios::binary);
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), "old" + record('R', 0, 0, 0) + record('R', 0, 1, 0) + record('P', 1, 101, 2) +
                            record('P', 1, 102, 2) + record('R', 0, 2, 0) + record('R', 0, 3, 0) +
                            record('P', 3, 105, 2) + record('R', 0, 4, 0));
}

}  // namespace
}  // namespace varnel
