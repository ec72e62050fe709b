/*
 * Regenerates the window's records one by one and compares them byte for byte with the file,
 * splitting the tail into stretches that each begin at the window's first record. matchWindowTail
 * walks the file once; its TailMatch gathers the stretches on the way, and the shape is decided
 * from them at the end or at the first record that fits nowhere. matchCountedRerun does arithmetic
 * on the count first, then accepts only one exact pair of stretches from that walk. Both move the
 * caller's WindowRecords, which is restarted before the comparison and left wherever it stopped.
 */
#include "lib/window_tail.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "formats/record_framing.h"
#include "lib/file_access.h"
#include "lib/run_arithmetic.h"

namespace varnel::toolkit {
namespace {

constexpr auto kRecord = static_cast<std::int64_t>(kPackedRecordBytes);

bool allZero(BlockReader& reader, std::int64_t from, std::int64_t size) {
  constexpr std::size_t kChunk = std::size_t{1} << 16;
  for (std::int64_t at = from; at < size;) {
    const std::string_view v = reader.at(at, kChunk);
    if (v.empty()) break;
    if (std::any_of(v.begin(), v.end(), [](char c) { return c != 0; })) return false;
    at += static_cast<std::int64_t>(v.size());
  }
  return true;
}

// Empty stretches are dropped, so a mismatch on a stretch's first record adds none. runCount goes
// on past the listed ones.
void addRun(TailMatch& m, std::int64_t bytes) {
  if (bytes <= 0) return;
  ++m.runCount;
  if (m.runs.size() < TailMatch::kListedRuns) m.runs.push_back(bytes);
}

}  // namespace

TailMatch matchWindowTail(int fd, const std::string& path, std::int64_t size, std::int64_t from,
                          WindowRecords& window, const Progress& progress) {
  // Stays in scope until the return, so that every record computed for the byte comparison falls
  // under it.
  const RunArithmetic mode;
  TailMatch m;
  m.from = from;
  m.size = size;
  m.windowRecords = window.prediction.appended;
  if (!window.appendsNothing.empty()) {
    m.shape = TailShape::NoLines;
    m.windowRecords = 0;
    return m;
  }
  BlockReader reader(fd, path, size);
  unsigned char want[kPackedRecordBytes];
  unsigned char first[kPackedRecordBytes];
  window.restart();
  // The prediction counts lines where the run's own loop may find none (a
  // list that does not ascend): the loop decides.
  if (!window.next(first)) {
    m.shape = TailShape::NoLines;
    m.windowRecords = 0;
    return m;
  }
  window.restart();
  std::int64_t pos = from;
  std::int64_t runStart = from;
  std::int64_t inRun = 0;      // the window's records given in this stretch
  bool windowEnded = false;    // the window's last record has been given
  std::int64_t sinceProgress = 0;
  while (pos < size) {
    if (progress && ++sinceProgress == 65536) {
      sinceProgress = 0;
      progress(pos - from, size - from);
    }
    // Reached only while bytes remain: a tail that ends exactly with the window leaves windowEnded
    // false.
    if (!window.next(want)) {
      // Past the window's last record only a new run of it can follow.
      windowEnded = true;
      m.windowRecords = inRun;
      addRun(m, pos - runStart);
      runStart = pos;
      inRun = 0;
      window.restart();
      window.next(want);  // the first record again: there is one
    }
    ++inRun;
    // A last record cut short is compared over its own bytes: a 100-byte tail gives 40, 40 and 20.
    const auto n = static_cast<std::size_t>(std::min(kRecord, size - pos));
    const std::string_view have = reader.at(pos, n);
    if (std::memcmp(have.data(), want, n) == 0) {
      pos += static_cast<std::int64_t>(n);
      continue;
    }
    // The window again from its start, as a second run of it appends it.
    if (inRun > 1 && std::memcmp(have.data(), first, n) == 0) {
      addRun(m, pos - runStart);
      runStart = pos;
      window.restart();
      window.next(want);
      inRun = 1;
      pos += static_cast<std::int64_t>(n);
      continue;
    }
    addRun(m, pos - runStart);
    m.mismatchOffset = pos;
    m.windowRecord = inRun;
    const auto* bytes = reinterpret_cast<const unsigned char*>(have.data());
    while (m.mismatchByte < n && bytes[m.mismatchByte] == want[m.mismatchByte]) ++m.mismatchByte;
    m.expected = decodePackedBody(want + kLengthWordBytes);
    if (n == kPackedRecordBytes) m.found = decodePackedBody(bytes + kLengthWordBytes);
    if (const std::int64_t zeroFrom = pos + static_cast<std::int64_t>(m.mismatchByte); allZero(reader, zeroFrom, size)) {
      m.zeroOffset = zeroFrom;
      m.zeroBytes = size - zeroFrom;
    }
    // The first stretch must be the full window; a partial one followed by a full one does not
    // count.
    const bool afterWholeWindow = !m.runs.empty() && windowEnded && m.runs.front() == m.windowRecords * kRecord;
    m.shape = afterWholeWindow ? TailShape::WindowThenMore : TailShape::NotWindowStart;
    return m;
  }
  addRun(m, pos - runStart);
  // Whether the last stretch is the whole window: the window has no record after it.
  const bool lastWhole = (pos - runStart) % kRecord == 0 && !window.next(want);
  if (lastWhole && m.runCount == 1) m.windowRecords = (pos - runStart) / kRecord;
  if (m.runCount <= 1)
    m.shape = lastWhole ? TailShape::WholeWindow : TailShape::WindowStart;
  else
    m.shape = windowEnded && m.runs.front() == m.windowRecords * kRecord ? TailShape::WindowThenMore
                                                                         : TailShape::RestartedWindow;
  return m;
}

std::optional<TailMatch> matchCountedRerun(int fd, const std::string& path, std::int64_t size,
                                           std::int32_t nlines, WindowRecords& window,
                                           const Progress& progress) {
  const std::int64_t N = window.prediction.appended;
  const std::int64_t past = size - std::int64_t{nlines} * kRecord;
  if (!window.appendsNothing.empty() || N <= 0 || nlines < N || past <= 0 || past % kRecord != 0 ||
      past / kRecord >= N)
    return std::nullopt;
  // With N 5, NLINES 12 and 14 records in the file, k is 2: the comparison starts at byte 280 and
  // must find runs of 80 and 200.
  const std::int64_t k = past / kRecord;
  TailMatch m = matchWindowTail(fd, path, size, (std::int64_t{nlines} - N) * kRecord, window, progress);
  if (m.shape != TailShape::RestartedWindow || m.runCount != 2 || m.runs[0] != k * kRecord ||
      m.runs[1] != N * kRecord)
    return std::nullopt;
  return m;
}

}  // namespace varnel::toolkit
