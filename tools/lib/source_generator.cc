/*
 * Computes each record of a list from the seed and its number alone, then lays the placed records
 * over the result. BaseList draws a record, and ListCursor replaces or clamps it while walking
 * upwards; generatedRecord and writeSourceList both go through that cursor and so agree on every
 * record. Both validate the options first, because the clamp relies on placed records with
 * distinct numbers and non-decreasing KWL. Files are written through PendingFile and take their
 * place only at commit.
 */
#include "lib/source_generator.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "lib/file_access.h"

namespace varnel::toolkit {
namespace {

constexpr std::int64_t kRecordBytes = kSourceRecordBytes;
constexpr std::int64_t kMaxRecords = std::numeric_limits<std::int32_t>::max();
constexpr std::size_t kBlockRecords = std::size_t{1} << 19;  // 4 MiB of records

// The SplitMix64 finalizer. Each step can be inverted, so different inputs give different outputs.
// Another constant or shift would change the generated lists and call for a new kGeneratorVersion.
std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// Counter-based draws: record n's bits depend on nothing but the seed and n.
struct Draws {
  std::uint64_t key;
  explicit Draws(std::uint64_t seed) : key(mix(seed + 0x9E3779B97F4A7C15u)) {}
  std::uint64_t at(std::int64_t n) const {
    // The multiplier is odd, so under one seed no two record numbers reach mix with the same
    // value.
    return mix(static_cast<std::uint64_t>(n) * 0x9E3779B97F4A7C15u + key);
  }
};

// The unclamped record n of the list, for 1 <= n <= records.
struct BaseList {
  Draws draws;
  std::int64_t records;
  std::int64_t first;
  // The width of the KWL range, subtracted in 64 bits because the difference of two 32-bit values
  // may not fit in 32.
  std::uint64_t span;
  bool zeroKlogf;

  explicit BaseList(const SourceListOptions& o)
      : draws(o.seed),
        records(o.records),
        first(o.firstKwl),
        span(static_cast<std::uint64_t>(std::int64_t{o.lastKwl} - o.firstKwl)),
        zeroKlogf(o.zeroKlogf) {}

  SourceLineRecord at(std::int64_t n) const {
    // The low 32 bits place KWL, the next 16 become KVALUE and the top 16 KLOGF, so the fields
    // share no bits.
    const std::uint64_t bits = draws.at(n);
    SourceLineRecord r;
    if (records > 1) {
      const auto steps = static_cast<std::uint64_t>(records - 1);
      const auto i = static_cast<std::uint64_t>(n - 1);
      // r in [0, span] keeps KWL non-decreasing; the end records take r = 0
      // so that they land exactly on the range ends.
      const std::uint64_t jitter =
          (n == 1 || n == records) ? 0 : ((bits & 0xFFFFFFFFu) * (span + 1)) >> 32;
      // The sum fits in 64 bits, as span is below 2^32 and i below 2^31. With firstKwl 100,
      // lastKwl 110 and 5 records, record 3 with a jitter of 7 gets 100 + (10 * 2 + 7) / 4 = 106.
      r.KWL = static_cast<std::int32_t>(first + static_cast<std::int64_t>((span * i + jitter) / steps));
    } else {
      // A single record leaves no step to divide by; it takes firstKwl, whatever lastKwl is.
      r.KWL = static_cast<std::int32_t>(first);
    }
    r.KVALUE = static_cast<std::int16_t>(static_cast<std::uint16_t>(bits >> 32));
    r.KLOGF = static_cast<std::int16_t>(static_cast<std::uint16_t>(bits >> 48));
    if (!zeroKlogf && r.KLOGF == 0) r.KLOGF = -1;
    return r;
  }
};

std::vector<PlacedRecord> sortedPlaced(const SourceListOptions& o) {
  std::vector<PlacedRecord> p = o.placed;
  std::stable_sort(p.begin(), p.end(),
                   [](const PlacedRecord& a, const PlacedRecord& b) { return a.number < b.number; });
  return p;
}

// Walks the list in ascending record order, applying the placed records.
struct ListCursor {
  BaseList base;
  std::vector<PlacedRecord> placed;
  std::size_t next = 0;  // first placed record with number >= the current one

  explicit ListCursor(const SourceListOptions& o) : base(o), placed(sortedPlaced(o)) {}

  // A shortcut for starting in the middle of the list; at() would reach the same placed record by
  // stepping.
  void seek(std::int64_t n) {
    next = static_cast<std::size_t>(
        std::lower_bound(placed.begin(), placed.end(), n,
                         [](const PlacedRecord& p, std::int64_t v) { return p.number < v; }) -
        placed.begin());
  }

  // Record n, with n never below the previous call's.
  SourceLineRecord at(std::int64_t n) {
    while (next < placed.size() && placed[next].number < n) ++next;
    if (next < placed.size() && placed[next].number == n) return placed[next].record;
    SourceLineRecord r = base.at(n);
    // With record 5 placed at KWL 200 and record 9 at 300, records 6 to 8 are held within
    // 200..300, those before 5 to at most 200 and those after 9 to at least 300.
    if (next > 0) r.KWL = std::max(r.KWL, placed[next - 1].record.KWL);
    if (next < placed.size()) r.KWL = std::min(r.KWL, placed[next].record.KWL);
    return r;
  }
};

}  // namespace

void validateSourceListOptions(const SourceListOptions& o) {
  auto bad = [](const std::string& why) { throw std::invalid_argument(why); };
  if (o.records < 0 || o.records > kMaxRecords)
    bad("record count " + std::to_string(o.records) + " outside 0.." + std::to_string(kMaxRecords));
  if (o.bytes < -1) bad("byte count " + std::to_string(o.bytes) + " is negative");
  if (o.lastKwl < o.firstKwl)
    bad("last KWL " + std::to_string(o.lastKwl) + " below first KWL " + std::to_string(o.firstKwl));
  const std::vector<PlacedRecord> p = sortedPlaced(o);
  for (std::size_t i = 0; i < p.size(); ++i) {
    const std::string n = std::to_string(p[i].number);
    if (p[i].number < 1 || p[i].number > o.records)
      bad("placed record " + n + " outside 1.." + std::to_string(o.records));
    if (i > 0 && p[i - 1].number == p[i].number) bad("record " + n + " placed twice");
    // Comparing neighbours is enough because p is sorted by number. Equal KWL are accepted.
    if (i > 0 && p[i - 1].record.KWL > p[i].record.KWL)
      bad("placed record " + n + " has a KWL below that of placed record " +
          std::to_string(p[i - 1].number));
  }
}

SourceLineRecord generatedRecord(const SourceListOptions& o, std::int64_t number) {
  validateSourceListOptions(o);
  if (number < 1 || number > o.records)
    throw std::invalid_argument("record " + std::to_string(number) + " is not in the list");
  ListCursor cursor(o);
  cursor.seek(number);
  return cursor.at(number);
}

void writeSourceList(const std::string& path, const SourceListOptions& o,
                     const std::function<void()>& beforeReplacing) {
  validateSourceListOptions(o);
  // Only records that reach into the requested size are generated: for 20 bytes that is 3 records
  // of 8, and setSize below cuts the third to its first 4 bytes.
  std::int64_t count = o.records;
  if (o.bytes >= 0)
    count = std::min(count, (o.bytes + kRecordBytes - 1) / kRecordBytes);

  // A run reading the old list keeps reading it: the new one is renamed
  // over it whole.
  PendingFile file(path, 0644);
  ListCursor cursor(o);
  std::vector<unsigned char> block(kBlockRecords * kSourceRecordBytes);
  for (std::int64_t n = 1; n <= count;) {
    // One past the block's last record. The cursor carries over from block to block, which works
    // because n only grows.
    const std::int64_t end = std::min(count + 1, n + static_cast<std::int64_t>(kBlockRecords));
    unsigned char* out = block.data();
    for (; n < end; ++n, out += kSourceRecordBytes) encodeSourceRecord(cursor.at(n), out);
    file.write(block.data(), static_cast<std::size_t>(out - block.data()));
  }
  if (o.bytes >= 0) file.setSize(o.bytes);
  if (beforeReplacing) beforeReplacing();
  file.commit(PendingFile::Placement::Replace);
}

void writeExplicitList(const std::string& path, const std::vector<SourceLineRecord>& records) {
  std::vector<unsigned char> bytes(records.size() * kSourceRecordBytes);
  for (std::size_t i = 0; i < records.size(); ++i)
    encodeSourceRecord(records[i], bytes.data() + i * kSourceRecordBytes);
  PendingFile file(path, 0644);
  file.write(bytes.data(), bytes.size());
  file.commit(PendingFile::Placement::Replace);
}

std::string sourceListStamp(const SourceListOptions& o) {
  std::string s = "generate-source v" + std::to_string(kGeneratorVersion) +
                  " seed=" + std::to_string(o.seed) + " records=" + std::to_string(o.records) +
                  " bytes=" + std::to_string(o.bytes) + " first-kwl=" + std::to_string(o.firstKwl) +
                  " last-kwl=" + std::to_string(o.lastKwl) +
                  " zero-klogf=" + (o.zeroKlogf ? "yes" : "no");
  // Sorted, so that the same placed records given in another order yield the same stamp.
  for (const PlacedRecord& p : sortedPlaced(o))
    s += " set=" + std::to_string(p.number) + ":" + std::to_string(p.record.KWL) + ":" +
         std::to_string(p.record.KVALUE) + ":" + std::to_string(p.record.KLOGF);
  return s;
}

}  // namespace varnel::toolkit
