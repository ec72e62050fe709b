// Held output, the opt-in mode of an appended unit: whole framed records
// collected in memory and written out together, many records per write
// call. Only whole records are ever held or written. A unit that holds
// nothing has no block writer and never comes here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel {

struct HeldPair;

// The block writer of one unit. A signal handler writes its records out
// too, so the counts change only once a record is complete, and the handler
// never sees a new count with an old start.
struct HeldOutput {
  // The unit's, for the writes and for the failures they report.
  int unit = 0;
  const char* name = "";
  int descriptor = -1;
  bool seekable = false;
  unsigned char* records = nullptr;  // the block being filled
  std::size_t capacity = 0;
  volatile std::size_t bytes = 0;   // framed bytes held
  volatile std::int64_t start = 0;  // file offset of the first held byte
  std::size_t recordSize = 0;       // framed size shared by every held record, 0 if mixed
  // Paired (block_pairing.h): a partner thread fills and writes every other
  // block, and the pairing writes the blocks out. `block` numbers the block
  // being filled here, from 0.
  HeldPair* pair = nullptr;
  int (*writePaired)(HeldOutput& held) = nullptr;
  volatile std::uint32_t block = 0;
};

// A block writer of `capacity` bytes for the unit with this number, name
// (kept, not copied) and descriptor; nullptr when the memory cannot be
// obtained, for the unit's owner to report.
HeldOutput* newHeldOutput(int unit, const char* name, int descriptor, bool seekable, std::size_t capacity);

// Room in the block being filled: `records` whole records of `framed`
// bytes from `at` on, which count once commitHeld has counted them.
struct HeldRoom {
  unsigned char* at = nullptr;
  std::size_t records = 0;
};
inline HeldRoom reserveHeld(HeldOutput& held, std::size_t framed) {
  return {held.records + held.bytes, (held.capacity - held.bytes) / framed};
}

// Counts `count` records of `framed` bytes each, framed at the reserved
// room: the start first, when they are the first, then the size, then the
// bytes. `offset` is the unit's, where its next record goes.
void commitHeld(HeldOutput& held, std::int64_t& offset, std::size_t framed, std::size_t count);

// Holds the framed record `framed` of `n` bytes, writing out what is held
// first when it would not fit (a failure there stops the run with 38).
// False when the record is larger than all it can hold: the caller writes
// the record itself.
bool holdRecord(HeldOutput& held, std::int64_t& offset, const unsigned char* framed, std::size_t n);

// The block being filled is full: writes it out. A failed write stops the
// run with 38 once the file is cut back to its whole records. Not for a
// paired unit.
void handOverHeld(HeldOutput& held);

// Writes out what is held: the block being filled, or when paired what
// the pairing has (block_pairing.h). Async-signal-safe. On failure the
// bytes of a record cut short are removed again, so the file ends on a
// whole record, and the errno is returned; 0 on success. A result rather
// than a report: the failure path and the signal handlers write out every
// unit before they report the first failure.
int writeHeldOutput(HeldOutput& held);

// Frees the block writer without writing (tests only).
void discardHeldOutput(HeldOutput* held);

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

}  // namespace varnel
