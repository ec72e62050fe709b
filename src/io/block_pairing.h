// The pairing of a held unit's blocks with a second thread. A paired unit
// has blocks of the same size, each filled and written by one thread (three
// in memory: the run's and two of the partner's): the run's thread fills
// the even blocks, the partner the odd ones, and each writes its own block
// when the one before it is in the file, so that the bytes are copied from
// the cache of the core that made them and blocks still reach the file in
// order. Every block but the last is full; a block that is not full ends
// the pairing, and whatever the other thread made after it is dropped. The
// partner takes no signal that another process sends: the run's thread
// does, and its handlers write the whole records of the blocks in file
// order from the first one not yet written. A fault of the partner's own
// code is sent on to the run's thread (see runtime/signal_handlers.h), which
// writes them the same way; the partner's block counts then as far as its
// whole records reach.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "io/held_output.h"

namespace varnel {

// What the partner makes of one block: the records from source record
// `firstRecord` on, at most `count`, framed into `out` as far as the window
// reaches and the source can be read, with the framed bytes stored in
// `framed` after each run of whole records, for a signal handler to write.
// `block` numbers the block in the file. Called on the partner's thread.
using BlockConversion = void (*)(std::uint32_t block, std::int64_t firstRecord, std::size_t count,
                                 unsigned char* out, std::atomic<std::size_t>& framed);

// Pairs a seekable held unit whose block being filled (block 0) is full:
// starts the partner with every signal but the faults of its own code
// blocked, to convert block 1 from source record `firstRecord` and file
// offset held.start + the block's bytes, and every other block after it.
// `framed` is the size of every record. False, nothing changed, when the
// unit cannot be paired: not seekable, the memory or the thread not to be
// had, or VARNEL_WRITER_THREAD=0 in the environment.
bool pairHeldOutput(HeldOutput& held, std::size_t framed, std::int64_t firstRecord, BlockConversion convert);

// The run's side. What the partner's block before the run's own came to.
struct PairedStep {
  bool ended = false;          // the pairing is over
  bool dropped = false;        // ended with the partner's block: the run's block is dropped, nothing held
  std::size_t partnerBytes = 0;  // bytes of the partner's block now known in the file
  std::int64_t end = 0;        // ended: file offset where the records end
};
// The run's block is full: waits for the partner's block before it, then
// writes it and moves on to the run's next block (two blocks on), `offset`
// with it. When the partner's block was not full, the run's block is
// dropped and the pairing ends. A failed write, the run's or the
// partner's, stops the run with 38 once the file is cut back to its whole
// records.
PairedStep handOverPaired(HeldOutput& held, std::int64_t& offset);
// Ends the pairing with the run's block not full (the window or the list
// ended in it): waits for the partner's block before it; the run's block is
// then held as by an unpaired unit, or dropped when the partner's block was
// not full. The partner is stopped and has ended when this returns.
PairedStep endPairing(HeldOutput& held, std::int64_t& offset);

}  // namespace varnel
