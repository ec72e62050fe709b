// libFuzzer target: arbitrary bytes as the control file of unit 93, read with
// the run's own readControlRecord and checked against the record framing.
// Beyond crashes and sanitizer reports it stops on any input for which the
// reader's failure number or the record's bytes differ from the framing.
//
// Input: one selector byte (bit 0: read as a stream through an unlinked
// file instead of by position), then the file's bytes.
//
// Built with clang only, by -DVARNEL_FUZZ=ON; CTest runs it briefly
// (record_reader_fuzz). A longer run by hand, from the source tree:
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
//     -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVARNEL_FUZZ=ON
//   cmake --build build-fuzz --target record-reader-fuzz
//   mkdir -p /tmp/reader-corpus
//   build-fuzz/tests/fault/record-reader-fuzz -max_total_time=3600 -jobs=2 \
//     -artifact_prefix=/tmp/reader- /tmp/reader-corpus tests/fault/corpus
// Any /tmp/reader-crash-* it leaves goes into tests/fault/corpus/ under a
// name that says what it caught; fault_reader_tests replays every file
// there in the normal build.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "support/record_reader_seam.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::span<const unsigned char> input(data, size);
  const varnel::fuzzing::ReadOutcome run = varnel::fuzzing::readThroughRun(input);
  const std::string difference =
      varnel::fuzzing::compareOutcomes(run, varnel::fuzzing::readByFraming(input));
  if (!difference.empty()) {
    std::fprintf(stderr, "record reader: %s\n", difference.c_str());
    std::abort();
  }
  return 0;
}
