/*
 * Checks sequential records, in which each piece of a body stands between two 4-byte length words.
 * The write tests compare whole files byte for byte, including bodies split into several
 * subrecords; the read tests start from hand-built files, some of them damaged. The rest cover
 * position and access: rewind, append, read-only and direct units, and a full disk. Tests that
 * loop over files on one unit close and reset the units between cases, while failing calls run in
 * a child process.
 */
#include "io/sequential_file.h"

#include <array>

#include "support/diagnostics.h"
#include "support/unit_files.h"

namespace varnel {
namespace {

using testing::Bytes;
using testing::cat;
using testing::filled;
using testing::framed;
using testing::expectDiagnostic;
using testing::le32;
using testing::runInChild;

class SequentialFileTest : public testing::UnitFileTest {};

TEST_F(SequentialFileTest, WritesFramedRecordsAndSplitsLongBodies) {
  struct Case {
    std::size_t body;
    std::int64_t limit;
    Bytes expected;
  };
  const Bytes b12 = filled(12);
  auto part = [&](std::size_t from, std::size_t n) {
    return Bytes(b12.begin() + static_cast<long>(from), b12.begin() + static_cast<long>(from + n));
  };
  // A body as long as the limit is not split. With a limit of 5, the 12 bytes become 5, 5 and 2.
  // The middle piece has -5 on both sides, since it continues one piece and is followed by
  // another; the last has 2 in front, as nothing follows, and -2 behind.
  const Case cases[] = {
      {12, kSubrecordLimit, cat({le32(12), b12, le32(12)})},
      {12, 12, cat({le32(12), b12, le32(12)})},
      // First subrecord: more follows (negative lead), begins the record (positive trail).
      {12, 6, cat({le32(-6), part(0, 6), le32(6), le32(6), part(6, 6), le32(-6)})},
      {12, 5,
       cat({le32(-5), part(0, 5), le32(5), le32(-5), part(5, 5), le32(-5), le32(2), part(10, 2),
            le32(-2)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    std::string path = attach(20, {});
    // The limit is shared state that outlives the call, so it is put back right after the write,
    // before the next case or test can see it.
    setSubrecordLimitForTesting(c.limit);
    Bytes body = filled(c.body);
    // Two items, so the split also crosses an item boundary.
    const RecordItem items[] = {{body.data(), 7}, {body.data() + 7, c.body - 7}};
    writeRecord(20, items);
    setSubrecordLimitForTesting(kSubrecordLimit);
    EXPECT_EQ(contents(path), c.expected);
    (void)closeAllUnits();
    // The next case uses the same unit number with a new file, so the old connection must be gone.
    resetUnitsForTesting();
  }
}

TEST_F(SequentialFileTest, ReadsRecordsWhateverTheirFraming) {
  struct Case {
    const char* what;
    Bytes file;
    std::size_t itemBytes;
    Bytes expected;
  };
  const Bytes b16 = filled(16);
  // The length in front decides how much is read: the trailing 99 is ignored. In the chain, -12
  // announces another piece, so one item of 16 bytes is filled from 12 and then 4 bytes.
  const Case cases[] = {
      {"plain", framed(filled(12)), 12, filled(12)},
      {"longer body: the rest is skipped", cat({framed(filled(20)), framed(filled(4, 100))}), 8,
       filled(8)},
      {"trailing word not compared", cat({le32(12), filled(12), le32(99)}), 12, filled(12)},
      {"chain of two subrecords",
       cat({le32(-12), Bytes(b16.begin(), b16.begin() + 12), le32(12), le32(4),
            Bytes(b16.begin() + 12, b16.end()), le32(-4)}),
       16, b16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    attach(21, c.file);
    Bytes got(c.itemBytes);
    const RecordItem items[] = {{got.data(), got.size()}};
    readRecord(21, items);
    EXPECT_EQ(got, c.expected);
    (void)closeAllUnits();
    resetUnitsForTesting();
  }
}

TEST_F(SequentialFileTest, NextReadStartsAtTheNextRecord) {
  attach(22, cat({framed(filled(20)), framed(filled(4, 100))}));
  std::array<unsigned char, 4> first{}, second{};
  const RecordItem a[] = {{first.data(), 4}};
  const RecordItem b[] = {{second.data(), 4}};
  readRecord(22, a);
  readRecord(22, b);
  // The first record takes 4 + 20 + 4 = 28 bytes, of which the read used only 4 body bytes. A
  // second read that went on from there would deliver 5, not 100.
  EXPECT_EQ(second[0], 100);
}

TEST_F(SequentialFileTest, ReadFailuresCarryTheirNumbers) {
  struct Case {
    const char* what;
    Bytes file;
    std::size_t itemBytes;
    int number;
  };
  // 24 is given when the file ends before a length word is complete, or right after one. Once part
  // of the body is there, a missing rest gives 39, and so does a cut trailing word. A record whose
  // only byte is 0x1A also counts as the end of the file. Asking for 12 bytes from a complete body
  // of 8 gives 67.
  const Case cases[] = {
      {"empty file", {}, 4, 24},
      {"three bytes", {1, 2, 3}, 4, 24},
      {"length word and nothing more", le32(8), 8, 24},
      {"body cut short", cat({le32(8), filled(3)}), 8, 39},
      {"trailing word cut short", cat({le32(8), filled(8), Bytes{8, 0}}), 8, 39},
      {"end-file record", framed({0x1A}), 1, 24},
      {"items need more than the body", framed(filled(8)), 12, 67},
      {"continued subrecord missing", cat({le32(-4), filled(4), le32(4)}), 8, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = attach(23, c.file);
    Bytes got(c.itemBytes);
    const RecordItem items[] = {{got.data(), got.size()}};
    std::string text = c.number == 24   ? "end-of-file during read"
                       : c.number == 39 ? "error during read"
                                        : "input statement requires too much data";
    expectDiagnostic(runInChild([&] { readRecord(23, items); }), c.number,
                     text + ", unit 23, file " + path);
    // A failed read must leave the file as it was.
    EXPECT_EQ(contents(path), c.file);
  }
}

TEST_F(SequentialFileTest, ReadThenWriteLeavesOnlyTheNewRecord) {
  std::string path = attach(24, cat({framed(filled(8)), framed(filled(8, 50))}));
  Bytes got(8);
  const RecordItem items[] = {{got.data(), 8}};
  readRecord(24, items);
  // Takes the position back to the start; without it the write would follow the first record.
  rewind(24);
  Bytes fresh = filled(4, 200);
  const RecordItem out[] = {{fresh.data(), 4}};
  writeRecord(24, out);
  // The file shrinks from 32 bytes to 12: a sequential write ends the file after the new record,
  // so the old second record is lost as well.
  EXPECT_EQ(contents(path), framed(fresh));
}

TEST_F(SequentialFileTest, AppendKeepsExistingBytes) {
  // These bytes are raw and not framed as records, yet they must survive. The new records, 40
  // bytes each, start at offsets 400 and 440.
  const Bytes old = filled(400);
  std::string path = attach(25, old);
  OpenAttributes a;
  a.access = Access::Append;
  UnitConnection& c = openUnit(25, a);
  Bytes body = filled(32, 7);
  const RecordItem items[] = {{body.data(), 32}};
  writeRecord(c, items);
  writeRecord(c, items);
  EXPECT_EQ(contents(path), cat({old, framed(body), framed(body)}));
}

TEST_F(SequentialFileTest, RewindOfAnUnconnectedUnitDoesNothing) {
  rewind(77);
  // Rewinding must not open the unit as a side effect.
  EXPECT_EQ(findUnit(77), nullptr);
}

TEST_F(SequentialFileTest, WriteToReadOnlyOrDirectUnitFails) {
  std::string path = attach(26, framed(filled(4)));
  OpenAttributes ro;
  ro.readOnly = true;
  openUnit(26, ro);
  Bytes body = filled(4);
  const RecordItem items[] = {{body.data(), 4}};
  expectDiagnostic(runInChild([&] { writeRecord(26, items); }), 47,
                   "write to READONLY file, unit 26, file " + path);
  EXPECT_EQ(contents(path), framed(filled(4)));

  std::string direct = attach(27, filled(16));
  OpenAttributes d;
  d.access = Access::Direct;
  d.recordLengthSetting = 2;
  openUnit(27, d);
  // Reading and writing are refused with the same number, and the refusal comes before the file is
  // touched.
  for (const bool write : {true, false}) {
    expectDiagnostic(runInChild([&] { write ? writeRecord(27, items) : readRecord(27, items); }), 259,
                     "sequential-access I/O to unit open for direct access, unit 27, file " + direct);
    EXPECT_EQ(contents(direct), filled(16));
  }
}

TEST_F(SequentialFileTest, FullDiskFailsWith38) {
  ::setenv("FORT28", "/dev/full", 1);
  attached_.push_back(28);
  OpenAttributes a;
  a.access = Access::Append;
  openUnit(28, a);
  Bytes body = filled(32);
  const RecordItem items[] = {{body.data(), 32}};
  // No output is held on this unit, so the error comes from the write itself and not from closing.
  expectDiagnostic(runInChild([&] { writeRecord(28, items); }), 38,
                   "error during write, unit 28, file /dev/full", "No space left on device");
}

}  // namespace
}  // namespace varnel
