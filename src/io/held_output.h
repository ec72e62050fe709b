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
struct HeldPair;

// The records a unit holds. A signal handler writes them out too, so the
// counts change only once a record is complete, and the handler never sees
// a new count with an old start.
struct HeldOutput {
  unsigned char* records = nullptr;  // the block being filled; nullptr: the unit holds nothing
  std::size_t capacity = 0;
  volatile std::size_t bytes = 0;   // framed bytes held
  volatile std::int64_t start = 0;  // file offset of the first held byte
  std::size_t recordSize = 0;       // framed size shared by every held record, 0 if mixed
  // Paired (pairHeldOutput): a partner thread fills and writes every other
  // block. `block` numbers the block being filled here, from 0.
  HeldPair* pair = nullptr;
  volatile std::uint32_t block = 0;
};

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

// The block being filled is full (or `c` holds nothing): writes it out. A
// failed write stops the run with 38 once the file is cut back to its whole
// records. Not for a paired unit.
void handOverHeld(UnitConnection& c);

// ---- pairing ---------------------------------------------------------------
//
// A paired unit has blocks of the same size, each filled and written by
// one thread (three in memory: the run's and two of the partner's): the run's thread fills the even blocks, a partner thread the
// odd ones, and each writes its own block when the one before it is in the
// file, so that the bytes are copied from the cache of the core that made
// them and blocks still reach the file in order. Every block but the last is
// full; a block that is not full ends the pairing, and whatever the other
// thread made after it is dropped. The partner takes no signal that another
// process sends: the run's thread does, and its handlers write the whole
// records of the blocks in file order from the first one not yet written.
// A fault of the partner's own code is sent on to the run's thread (see
// runtime/signal_handlers.h), which writes them the same way; the partner's
// block counts then as far as its whole records reach.

// Pairs a seekable unit whose block being filled (block 0) is full: starts a
// thread running `partner(argument)` with every signal but the faults of its
// own code blocked, the partner to fill block 1 from file offset
// held.start + blockBytes. `framed` is the size of every record. False,
// nothing changed, when the unit cannot be paired: not seekable, the memory
// or the thread not to be had, or VARNEL_WRITER_THREAD=0 in the environment.
bool pairHeldOutput(UnitConnection& c, std::size_t framed, void* (*partner)(void*), void* argument);

// The partner's side (its thread alone calls these). The memory of its
// block `block`; the number and file offset of its first block; starts block `block` at file
// offset `start`; counts the whole records framed so far in bytes; marks
// the block finished.
unsigned char* partnerRecords(std::uint32_t block);
std::uint32_t partnerFirstBlock();
std::int64_t partnerFirstStart();
void beginPartnerBlock(std::uint32_t block, std::int64_t start);
void countPartnerBytes(std::size_t bytes);
void finishPartnerBlock();
// Writes the partner's finished block when its turn comes. True when the
// partner goes on with its next block; false when it must end: the run's
// thread stopped the pairing, the block was not full (the pairing ends with
// it in the file), or the write failed (the run's thread reports it).
bool writePartnerBlock();

// The run's side. What the partner's block before the run's own came to.
struct PairedStep {
  bool ended = false;          // the pairing is over
  bool dropped = false;        // ended with the partner's block: the run's block is dropped, nothing held
  std::size_t partnerBytes = 0;  // bytes of the partner's block now known in the file
  std::int64_t end = 0;        // ended: file offset where the records end
};
// The run's block is full: waits for the partner's block before it, then
// writes it and moves on to the run's next block (two blocks on). When the
// partner's block was not full, the run's block is dropped and the pairing
// ends. A failed write, the run's or the partner's, stops the run with 38
// once the file is cut back to its whole records.
PairedStep handOverPaired(UnitConnection& c);
// Ends the pairing with the run's block not full (the window or the list
// ended in it): waits for the partner's block before it; the run's block is
// then held as by an unpaired unit, or dropped when the partner's block was
// not full. The partner is stopped and has ended when this returns.
PairedStep endPairing(UnitConnection& c);

// Room for the whole records of `framed` bytes that still fit in the block
// being filled, at records + bytes; 0 when the unit holds nothing. Records
// framed there count once commitHeld has counted them.
inline std::size_t heldRoom(const HeldOutput& held, std::size_t framed) {
  if (held.records == nullptr) return 0;
  return (held.capacity - held.bytes) / framed;
}

// Writes out what `c` holds: when paired, the whole records of the blocks
// from the first one not yet written, in file order, up to the first that
// is not full (outside a signal handler the partner is stopped first, once
// it has finished the block it fills); else the block being filled.
// Async-signal-safe. On failure the bytes of a
// record cut short are removed again, so the file ends on a whole record,
// and the errno is returned; 0 on success.
int writeHeldOutput(UnitConnection& c);

// Frees the held records without writing them (tests only).
void discardHeldOutput(HeldOutput& held);

// A size as a user writes it: a byte count, or K, M or G (binary
// multiples) with an optional B or iB, in any case, blanks around allowed:
// "1048576", "512K", " 4MiB ", "1gb". Unset, empty or blank: 0 (nothing
// held). Anything else, or more than kMaxHeldSize, is not valid.
struct HeldSize {
  bool valid = true;
  std::size_t bytes = 0;
};
inline constexpr std::size_t kMaxHeldSize = std::size_t{1} << 40;
HeldSize parseHeldSize(const char* value);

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
