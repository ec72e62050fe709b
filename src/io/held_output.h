// Held output, the opt-in mode of an appended unit: whole framed records
// collected in memory and written out together, many records per write
// call. Only whole records are ever held or written.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "formats/record_framing.h"

namespace varnel {

struct UnitConnection;
struct HeldWriter;

// The records a unit holds. A signal handler writes them out too, so the
// counts change only once a record is complete, and the handler never sees
// a new count with an old start.
struct HeldOutput {
  unsigned char* records = nullptr;  // the block being filled; nullptr: the unit holds nothing
  std::size_t capacity = 0;
  volatile std::size_t bytes = 0;   // framed bytes held
  volatile std::int64_t start = 0;  // file offset of the first held byte
  std::size_t recordSize = 0;       // framed size shared by every held record, 0 if mixed
  // Full blocks handed to a writer thread (overlapHeldOutput); they come
  // before the block being filled in the file.
  HeldWriter* writer = nullptr;
};

// Blocks a unit may hold at once when it overlaps: the one being filled and
// up to three on their way to the file, so that neither thread waits for
// the other's every block. A power of two: block numbers wrap.
inline constexpr int kHeldBlocks = 4;

// Lets `c` hold up to `capacity` bytes (0: nothing). Called once, at start;
// stops the run with 41 when the memory cannot be obtained.
void holdOutput(UnitConnection& c, std::size_t capacity);

// Holds the framed record `framed` of `n` bytes, writing out what is held
// first when it would not fit (a failure there stops the run with 38).
// False when `c` holds nothing or the record is larger than all it can
// hold: the caller writes the record itself.
bool holdRecord(UnitConnection& c, const unsigned char* framed, std::size_t n);

// The same for a body of N bytes known at compile time, framed straight
// into the held records: the path of the conversion loop. False when the
// record does not fit as it stands.
template <std::size_t N>
bool holdRecordBody(HeldOutput& held, std::int64_t& offset, const void* body);

// Lets a seekable unit that holds records write its full blocks on a writer
// thread while the next block fills, kHeldBlocks - 1 more blocks of the same capacity in
// memory. Without the memory or the thread, or with VARNEL_WRITER_THREAD=0
// in the environment, the blocks are written on the spot as before. The
// thread takes no signal that another process sends: those reach the run's
// own thread, whose handlers write out the blocks in file order.
void overlapHeldOutput(UnitConnection& c);

// The block being filled is full (or `c` holds nothing): hands it to the
// writer, or writes it out when there is none. A failed write, this one's
// or the writer's of an earlier block, stops the run with 38 once the file
// is cut back to its whole records.
void handOverHeld(UnitConnection& c);

// Room for the whole records of `framed` bytes that still fit in the block
// being filled, at records + bytes; 0 when the unit holds nothing. Records
// framed there count once commitHeld has counted them.
inline std::size_t heldRoom(const HeldOutput& held, std::size_t framed) {
  if (held.records == nullptr) return 0;
  return (held.capacity - held.bytes) / framed;
}

// Writes out what `c` holds: the blocks with the writer first, in file
// order, then the block being filled. Async-signal-safe: outside a signal
// handler it waits for the writer, in one it writes what the writer has not
// finished itself, at the same offsets. On failure the bytes of a
// record cut short are removed again, so the file ends on a whole record,
// and the errno is returned; 0 on success.
int writeHeldOutput(UnitConnection& c);

// Frees the held records without writing them (tests only).
void discardHeldOutput(HeldOutput& held);

// Parses a size such as "1048576", "512K" or "4M"; 0 for an unset, empty or
// malformed value (nothing held).
std::size_t parseHeldSize(const char* value);

namespace detail {

// Counts a record just framed at records + at: the start first, when it is
// the first record, then the size, then the count.
inline void countHeld(HeldOutput& held, std::int64_t& offset, std::size_t at, std::size_t framed) {
  if (at == 0) held.start = offset;
  held.recordSize = at == 0 || held.recordSize == framed ? framed : 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  held.bytes = at + framed;
  offset += static_cast<std::int64_t>(framed);
}

// The same for `count` records of `framed` bytes each, framed from
// records + at on.
inline void countHeldRun(HeldOutput& held, std::int64_t& offset, std::size_t at, std::size_t framed,
                         std::size_t count) {
  if (at == 0) held.start = offset;
  held.recordSize = at == 0 || held.recordSize == framed ? framed : 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  held.bytes = at + framed * count;
  offset += static_cast<std::int64_t>(framed * count);
}

}  // namespace detail

// Counts a record of `framed` bytes framed at records + bytes.
inline void commitHeld(HeldOutput& held, std::int64_t& offset, std::size_t framed) {
  detail::countHeld(held, offset, held.bytes, framed);
}

template <std::size_t N>
inline bool holdRecordBody(HeldOutput& held, std::int64_t& offset, const void* body) {
  constexpr std::size_t framed = N + 8;
  static_assert(N <= static_cast<std::size_t>(kSubrecordLimit));
  const std::size_t at = held.bytes;
  if (held.records == nullptr || at + framed > held.capacity) return false;
  frameSingleSubrecord(body, N, held.records + at);
  detail::countHeld(held, offset, at, framed);
  return true;
}

}  // namespace varnel
