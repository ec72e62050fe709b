/*
 * Checks output records that are held in memory and written to the file in larger pieces. The
 * first test covers the text form of the size setting. The others open a unit for append, turn
 * holding on with holdOutput, write framed records and compare the file before and after they are
 * written out, either because the room is full, on request or at closing. Closing must also report
 * a failed write-out.
 */
#include "io/held_output.h"

#include "io/sequential_file.h"
#include "support/diagnostics.h"
#include "support/unit_files.h"

namespace varnel {
namespace {

using testing::Bytes;
using testing::filled;
using testing::framed;

TEST(HeldSizeTest, ReadsTheFormsUsersWriteAndRefusesEverythingElse) {
  struct Case {
    const char* value;
    bool valid;
    std::size_t size;
  };
  constexpr std::size_t K = 1024, M = K * K, G = M * K;
  // A number may be followed directly by K, M or G in either case, and then by B or iB. Blanks may
  // surround the whole but not split it. Null, blank and zero are valid and mean 0. The largest
  // size accepted here is 1024G; 1025G and numbers too long for the type are refused, not clipped.
  const Case cases[] = {
      {nullptr, true, 0},      {"", true, 0},           {"   ", true, 0},
      {"0", true, 0},          {"0K", true, 0},         {"4096", true, 4096},
      {"512K", true, 512 * K}, {"4kb", true, 4 * K},    {"4KiB", true, 4 * K},
      {"1M", true, M},         {" 1M ", true, M},       {"\t2mib\t", true, 2 * M},
      {"1G", true, G},         {"3gB", true, 3 * G},    {"1024G", true, 1024 * G},
      {"1025G", false, 0},     {"99999999999999999999", false, 0},
      {"-1", false, 0},        {"+4M", false, 0},       {"12Q", false, 0},
      {"M", false, 0},         {"4 M", false, 0},       {"4MBB", false, 0},
      {"4Mi", false, 0},       {"4iB", false, 0},       {"4B", false, 0},
      {"1T", false, 0},        {"0x10", false, 0},      {"1.5M", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "null");
    const HeldSize h = parseHeldSize(c.value);
    EXPECT_EQ(h.valid, c.valid);
    if (c.valid) {
      EXPECT_EQ(h.bytes, c.size);
    }
  }
}

class HeldOutputTest : public testing::UnitFileTest {};

TEST_F(HeldOutputTest, RecordsReachTheFileWhenTheHeldRecordsFillOrAreWrittenOut) {
  const Bytes old = filled(10);
  std::string path = attach(30, old);
  OpenAttributes a;
  a.access = Access::Append;
  UnitConnection& c = openUnit(30, a);
  holdOutput(c, 100);  // room for two 40-byte records
  Bytes body = filled(32, 9);
  writeRecordBody<32>(c, body.data());
  writeRecordBody<32>(c, body.data());
  // Two records take 80 of the 100 bytes and are still only in memory, so the file has not
  // changed.
  EXPECT_EQ(contents(path), old);
  writeRecordBody<32>(c, body.data());  // does not fit: the first two go out
  EXPECT_EQ(contents(path), testing::cat({old, framed(body), framed(body)}));
  EXPECT_EQ(writeHeldOutput(c), 0);
  EXPECT_EQ(contents(path), testing::cat({old, framed(body), framed(body), framed(body)}));
  // The offset counts from the start of the file, so the 10 old bytes are included: 10 + 120 =
  // 130.
  EXPECT_EQ(c.offset, 10 + 3 * 40);
}

TEST_F(HeldOutputTest, CloseWritesOutWhatIsHeld) {
  std::string path = attach(31, {});
  OpenAttributes a;
  a.access = Access::Append;
  UnitConnection& c = openUnit(31, a);
  // Five records take 200 bytes, far below this room, so only closing can bring them to the file.
  holdOutput(c, 1 << 16);
  Bytes body = filled(32);
  for (int i = 0; i < 5; ++i) writeRecordBody<32>(c, body.data());
  EXPECT_EQ(closeAllUnits().number, 0);
  EXPECT_EQ(contents(path).size(), 5u * 40);
}

TEST_F(HeldOutputTest, ReadOnlyUnitHoldsNothingAndFailsAtItsFirstWrite) {
  std::string path = attach(32, {});
  OpenAttributes a;
  a.access = Access::Append;
  a.readOnly = true;
  UnitConnection& c = openUnit(32, a);
  holdOutput(c, 4096);
  EXPECT_EQ(c.held.records, nullptr);
  Bytes body = filled(32);
  testing::expectDiagnostic(testing::runInChild([&] { writeRecordBody<32>(c, body.data()); }), 47,
                            "write to READONLY file, unit 32, file " + path);
  EXPECT_EQ(contents(path), Bytes{});
}

// A failed write-out is the failure that closing returns; the units after
// it are closed all the same.
TEST_F(HeldOutputTest, FailedWriteOutIsTheFirstFailureOfClosing) {
  ::setenv("FORT33", "/dev/full", 1);
  // Added by hand, because this test sets FORT33 itself and does not go through attach.
  attached_.push_back(33);
  OpenAttributes a;
  a.access = Access::Append;
  UnitConnection& c = openUnit(33, a);
  holdOutput(c, 4096);
  Bytes body = filled(32);
  // This succeeds although the device is full, since the record is only held; the error appears
  // when closing writes it out.
  writeRecordBody<32>(c, body.data());
  std::string later = attach(34, {});
  openUnit(34, a);
  const CloseFailure failure = closeAllUnits();
  EXPECT_EQ(failure.number, 38);
  EXPECT_EQ(failure.unit, 33);
  EXPECT_STREQ(failure.fileName, "/dev/full");
  EXPECT_EQ(failure.systemError, ENOSPC);
  // Unit 34 is gone too, so the failure of unit 33 did not stop the closing.
  EXPECT_EQ(findUnit(34), nullptr);
}

}  // namespace
}  // namespace varnel
