// The run's sequential record reader, driven with arbitrary control-file
// bytes inside one process. Linked against the file layer without its
// failure reporting: here reportFailure throws ReaderFailure instead of
// ending the process, so a fuzz loop or a test can go on after a failure.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace varnel::fuzzing {

struct ReaderFailure {
  int number;
  int unit;
  int systemError;
};

struct ReadOutcome {
  int failure = 0;   // message number; 0 when the record was read
  std::string body;  // the 2848 bytes the record's items received
};

// The first input byte picks how unit 93 reaches the file: bit 0 clear, a
// named file read by position; set, an unlinked file, which the reader takes
// as a stream and reads in order. The other bytes are the file.
ReadOutcome readThroughRun(std::span<const unsigned char> input);

// What the record framing gives for the same input: leading word, body,
// trailing word per subrecord, a negative leading word continuing the
// record, 24 for no bytes where a part should start or an end-file record,
// 39 for a part cut short, 67 for a body too short for the items.
ReadOutcome readByFraming(std::span<const unsigned char> input);

// "" when the two agree, else a one-line account of the difference.
std::string compareOutcomes(const ReadOutcome& run, const ReadOutcome& framing);

}  // namespace varnel::fuzzing
