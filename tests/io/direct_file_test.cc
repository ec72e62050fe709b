/*
 * Checks reads by record number from a unit opened for direct access. The fixture attaches a file
 * of known bytes and opens it read-only, and a test then passes a record number and a list of
 * items to fill. Reads that must fail run in a child process, where the error number and message
 * can be checked without ending the test program.
 */
#include "io/direct_file.h"

#include "support/diagnostics.h"
#include "support/unit_files.h"

namespace varnel {
namespace {

using testing::Bytes;
using testing::filled;
using testing::expectDiagnostic;
using testing::runInChild;

class DirectFileTest : public testing::UnitFileTest {
 protected:
  // A recordLengthSetting of 2 makes records of 8 bytes here, so record n starts at byte (n - 1) *
  // 8. The path is kept in path_ because the expected messages name the file, so call this before
  // using path_.
  UnitConnection& openDirect(int unit, const Bytes& bytes) {
    path_ = attach(unit, bytes);
    OpenAttributes a;
    a.access = Access::Direct;
    a.recordLengthSetting = 2;
    a.readOnly = true;
    return openUnit(unit, a);
  }
  std::string path_;
};

TEST_F(DirectFileTest, ReadsRecordsByNumberInAnyOrder) {
  UnitConnection& c = openDirect(11, filled(40));
  struct Case {
    std::int64_t record;
    std::size_t bytes;
  };
  // Record 5 is read again after record 3, and record 3 is read only in part, so a position
  // carried over from the previous read would show up as wrong bytes.
  for (Case k : {Case{5, 8}, Case{3, 4}, Case{5, 8}, Case{1, 8}}) {
    Bytes got(k.bytes);
    const RecordItem items[] = {{got.data(), got.size()}};
    readRecordAt(c, k.record, items);
    // The file's bytes count up from 1, so record 3 starts at offset 16 with the value 1 + 2 * 8 =
    // 17.
    Bytes expected = filled(k.bytes, static_cast<unsigned char>(1 + (k.record - 1) * 8));
    EXPECT_EQ(got, expected) << "record " << k.record;
  }
}

TEST_F(DirectFileTest, ItemsFillInListOrderFromTheRecordStart) {
  UnitConnection& c = openDirect(11, {0x01, 0x02, 0x03, 0x04, 0xFE, 0xFF, 0x00, 0x80});
  std::int32_t kwl = 0;
  std::int16_t a = 0, b = 0;
  // The items take 4, 2 and 2 bytes in turn, which uses up the 8-byte record exactly. FE FF, low
  // byte first, is 0xFFFE, or -2.
  const RecordItem items[] = {item(kwl), item(a), item(b)};
  readRecordAt(c, 1, items);
  EXPECT_EQ(kwl, 0x04030201);
  EXPECT_EQ(a, -2);
  EXPECT_EQ(b, -32768);
}

TEST_F(DirectFileTest, PartialLastRecordDeliversOnlyTheBytesItHas) {
  UnitConnection& c = openDirect(11, filled(12));  // record 2 holds 4 of its 8 bytes
  std::int32_t front = 0;
  const RecordItem four[] = {item(front)};
  readRecordAt(c, 2, four);
  EXPECT_EQ(front, 0x0C0B0A09);
  // The back half would otherwise come from the previous record's bytes.
  Bytes eight(8);
  const RecordItem whole[] = {{eight.data(), 8}};
  expectDiagnostic(runInChild([&] { readRecordAt(c, 2, whole); }), 36,
                   "attempt to access non-existent record, unit 11, file " + path_);
}

TEST_F(DirectFileTest, FailuresCarryTheirNumbers) {
  UnitConnection& c = openDirect(11, filled(16));
  Bytes got(12);
  const RecordItem eight[] = {{got.data(), 8}};
  const RecordItem twelve[] = {{got.data(), 12}};
  struct Case {
    std::int64_t record;
    const RecordItem* items;
    int number;
    std::string line;
  };
  // The 16 bytes hold two records, so record 3 is the first one past the end. Numbering starts at
  // 1, which puts 0 out of range, and 12 bytes are more than an 8-byte record can supply.
  const Case cases[] = {
      {3, eight, 36, "attempt to access non-existent record, unit 11, file " + path_},
      {0, eight, 25, "record number outside range, unit 11, file " + path_},
      {1, twelve, 67, "input statement requires too much data, unit 11, file " + path_},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.record);
    expectDiagnostic(runInChild([&] { readRecordAt(c, k.record, std::span(k.items, 1)); }), k.number,
                     k.line);
  }
  // A unit not connected for direct access.
  expectDiagnostic(runInChild([&] { readRecordAt(99, 1, eight); }), 554,
                   "direct I/O not consistent with OPEN options");
  EXPECT_EQ(contents(path_), filled(16));
}

TEST_F(DirectFileTest, EmptyFileHasNoRecordOne) {
  UnitConnection& c = openDirect(11, {});
  Bytes got(8);
  const RecordItem items[] = {{got.data(), 8}};
  expectDiagnostic(runInChild([&] { readRecordAt(c, 1, items); }), 36,
                   "attempt to access non-existent record, unit 11, file " + path_);
}

}  // namespace
}  // namespace varnel
