// Synthetic source line lists: fixed 8-byte little-endian records (int32 KWL,
// int16 KVALUE, int16 KLOGF) with KWL non-decreasing, generated
// deterministically from a seed so that tests can rebuild any list exactly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnel::toolkit {

// The layout the run reads, restated here so the tools do not depend on it.
inline constexpr std::int64_t kSourceRecordCount = 65912356;
inline constexpr std::int64_t kSourceRecordBytes = 8;
inline constexpr double kSourceStep = 4.999998750699306e-7;  // ln(1.0000005)

// KWL of about 300 nm and 10,000 nm: the default range of a generated list.
inline constexpr std::int32_t kDefaultFirstKwl = 11407565;
inline constexpr std::int32_t kDefaultLastKwl = 18420681;

// Bumped whenever the bytes generated for the same options change, so that a
// list kept from an earlier build is not taken for a current one.
inline constexpr int kGeneratorVersion = 1;

struct SourceRecord {
  std::int32_t KWL = 0;
  std::int16_t KVALUE = 0;
  std::int16_t KLOGF = 0;
  friend bool operator==(const SourceRecord&, const SourceRecord&) = default;
};

struct PlacedRecord {
  std::int64_t number = 0;  // from 1
  SourceRecord record;
};

// Record n (1-based) of a generated list:
// - KWL = first + floor(((last - first) * (n - 1) + r) / (records - 1)) with
//   r drawn from [0, last - first], and r = 0 for the first and last record,
//   so record 1 holds firstKwl, the last record lastKwl, and consecutive
//   records differ by at most twice the mean step plus one (for the default
//   full list 0 or 1: many equal KWL, as in a dense list);
// - KVALUE and KLOGF uniform over the whole 16-bit range: all four isotope
//   classes about equally often, 0 and -32768 once in about 65536 records;
// - a placed record replaces record n, and every other record's KWL is
//   clamped between the placed KWL before and after it, so the list stays
//   sorted: placed records must themselves be in KWL order.
// The draws depend only on (seed, n), not on how the list is written.
struct SourceListOptions {
  std::uint64_t seed = 1;
  std::int64_t records = kSourceRecordCount;
  std::int64_t bytes = -1;  // >= 0: the file is cut (or zero-extended) to this size
  std::int32_t firstKwl = kDefaultFirstKwl;
  std::int32_t lastKwl = kDefaultLastKwl;
  bool zeroKlogf = true;  // false: a drawn KLOGF of 0 becomes -1 (same isotope class)
  std::vector<PlacedRecord> placed;
};

// Throws std::invalid_argument with a one-line reason.
void validateSourceListOptions(const SourceListOptions& options);

// Record n of the list the options describe, without writing anything.
SourceRecord generatedRecord(const SourceListOptions& options, std::int64_t number);

// Writes the whole list; throws std::invalid_argument for bad options and
// std::runtime_error when the file cannot be written. The list is written
// under a temporary name and renamed over `path` (see PendingFile): a run
// reading the old list goes on reading it, and a failure or a stopping
// signal leaves the old file and no temporary one.
void writeSourceList(const std::string& path, const SourceListOptions& options);

// Writes exactly the given records, in order (a hand-made list; no sorting),
// in the same way.
void writeExplicitList(const std::string& path, const std::vector<SourceRecord>& records);

// One line naming every option that shapes the bytes, and the generator version.
std::string sourceListStamp(const SourceListOptions& options);

// Inline so that test support can read lists without linking the toolkit.
inline void encodeSourceRecord(const SourceRecord& r, unsigned char* out) {  // 8 bytes
  const auto k = static_cast<std::uint32_t>(r.KWL);
  const auto v = static_cast<std::uint16_t>(r.KVALUE);
  const auto g = static_cast<std::uint16_t>(r.KLOGF);
  out[0] = static_cast<unsigned char>(k);
  out[1] = static_cast<unsigned char>(k >> 8);
  out[2] = static_cast<unsigned char>(k >> 16);
  out[3] = static_cast<unsigned char>(k >> 24);
  out[4] = static_cast<unsigned char>(v);
  out[5] = static_cast<unsigned char>(v >> 8);
  out[6] = static_cast<unsigned char>(g);
  out[7] = static_cast<unsigned char>(g >> 8);
}

inline SourceRecord decodeSourceRecord(const unsigned char* in) {  // 8 bytes
  SourceRecord r;
  r.KWL = static_cast<std::int32_t>(std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 |
                                    std::uint32_t{in[2]} << 16 | std::uint32_t{in[3]} << 24);
  r.KVALUE = static_cast<std::int16_t>(static_cast<std::uint16_t>(in[4] | in[5] << 8));
  r.KLOGF = static_cast<std::int16_t>(static_cast<std::uint16_t>(in[6] | in[7] << 8));
  return r;
}

}  // namespace varnel::toolkit
