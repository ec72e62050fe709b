/*
 * Collects framed records in one allocated block and writes them to the descriptor together.
 * holdRecord copies a record in and commitHeld counts it; when the next one would not fit,
 * handOverHeld empties the block through writeHeldOutput, which a signal handler may call as well.
 * The held byte count is the state they share: an unpaired block is written exactly up to it.
 * parseHeldSize stands apart and turns a user's text into a byte count.
 */
#include "io/held_output.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "io/whole_records.h"
#include "runtime/failure.h"
#include "runtime/file_io.h"

namespace varnel {

HeldOutput* newHeldOutput(int unit, const char* name, int descriptor, bool seekable, std::size_t capacity) {
  void* memory = std::malloc(sizeof(HeldOutput));
  unsigned char* records = static_cast<unsigned char*>(std::malloc(capacity));
  if (memory == nullptr || records == nullptr) {
    std::free(memory);
    std::free(records);
    return nullptr;
  }
  HeldOutput* held = new (memory) HeldOutput{};
  held->unit = unit;
  held->name = name;
  held->descriptor = descriptor;
  held->seekable = seekable;
  held->records = records;
  held->capacity = capacity;
  return held;
}

void commitHeld(HeldOutput& held, std::int64_t& offset, std::size_t framed, std::size_t count) {
  const std::size_t at = held.bytes;
  if (at == 0) held.start = offset;
  // Once sizes differ, the 0 sticks until the block is emptied: records of 24, 24 and 40 bytes
  // leave 24, 24, then 0.
  held.recordSize = at == 0 || held.recordSize == framed ? framed : 0;
  // The record bytes and recordSize are not volatile; without the fence the compiler could store
  // them after the new count, and a handler would write bytes not yet in place.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  held.bytes = at + framed * count;
  offset += static_cast<std::int64_t>(framed * count);
}

void handOverHeld(HeldOutput& held) {
  if (int err = writeHeldOutput(held)) reportFailure(kWriteError, held.unit, held.name, err);
}

bool holdRecord(HeldOutput& held, std::int64_t& offset, const unsigned char* framed, std::size_t n) {
  // Also runs for a record too large to hold, so that the held ones reach the file before the
  // caller writes it.
  if (held.bytes + n > held.capacity) handOverHeld(held);
  if (n > held.capacity) return false;
  std::memcpy(held.records + held.bytes, framed, n);
  commitHeld(held, offset, n, 1);
  return true;
}

int writeHeldOutput(HeldOutput& held) {
  if (held.pair != nullptr) return held.writePaired(held);
  const std::size_t n = held.bytes;
  if (n == 0) return 0;
  const std::int64_t start = held.start;
  TransferResult r = writeFully(held.descriptor, held.seekable, start, held.records, n);
  // With 24-byte records and 60 bytes written, 48 stay.
  if (r.error != 0 && held.seekable && r.bytes > 0) cutToWholeRecords(held.descriptor, start, r.bytes, held.recordSize);
  // Never written twice, also not by a handler; the next record held sets
  // the start anew.
  held.bytes = 0;
  return r.error;
}

void discardHeldOutput(HeldOutput* held) {
  if (held == nullptr) return;
  std::free(held->records);
  std::free(held);
}

HeldSize parseHeldSize(const char* value) {
  if (value == nullptr) return {};
  std::string_view s = value;
  const auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  if (s.empty()) return {};
  constexpr HeldSize kInvalid{false, 0};
  std::uint64_t n = 0;
  std::size_t digits = 0;
  for (; digits < s.size() && s[digits] >= '0' && s[digits] <= '9'; ++digits) {
    n = n * 10 + static_cast<std::uint64_t>(s[digits] - '0');
    // Checked at each digit, so n stays far below what 64 bits hold.
    if (n > kMaxHeldSize) return kInvalid;
  }
  if (digits == 0) return kInvalid;
  std::string_view unit = s.substr(digits);
  const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
  std::uint64_t scale = 1;
  if (!unit.empty()) {
    switch (lower(unit.front())) {
      case 'k': scale = std::uint64_t{1} << 10; break;
      case 'm': scale = std::uint64_t{1} << 20; break;
      case 'g': scale = std::uint64_t{1} << 30; break;
      default: return kInvalid;
    }
    unit.remove_prefix(1);
    if (unit.size() == 2 && lower(unit[0]) == 'i' && lower(unit[1]) == 'b') unit = {};
    if (unit.size() == 1 && lower(unit[0]) == 'b') unit = {};
    if (!unit.empty()) return kInvalid;
  }
  // Dividing avoids a product that overflows: 1024G passes, 1025G does not.
  if (n > kMaxHeldSize / scale) return kInvalid;
  return {true, static_cast<std::size_t>(n * scale)};
}

}  // namespace varnel
