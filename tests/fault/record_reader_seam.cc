/*
 * Feeds arbitrary bytes to the program's control record reader inside one process, works out
 * separately from the framing alone what those bytes should give, and describes the first
 * difference. The replaced failure reports throw, so a failing read comes back as a number in a
 * ReadOutcome. Both readers drop the first input byte, whose lowest bit picks which kind of file
 * the real reader is given. The two temporary files are made once and rewritten for each input,
 * and FORT93 is set for the whole process, so calls to readThroughRun must not overlap.
 */
#include "support/record_reader_seam.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "app/control_unit.h"
#include "formats/control_record.h"
#include "io/units.h"
#include "runtime/failure.h"
#include "runtime/signal_handlers.h"

namespace varnel {

// Replaces the process-ending report of the normal build.
void reportFailure(Message number, int unit, std::string_view, int systemError) {
  throw fuzzing::ReaderFailure{number, unit, systemError};
}

void reportFailure(Message number, std::span<const int> units, std::string_view, int systemError) {
  // The last unit stands for the list. An empty list gives 0, which is not 93, so readThroughRun
  // turns the failure number negative.
  throw fuzzing::ReaderFailure{number, units.empty() ? 0 : units.back(), systemError};
}

// A hint changes nothing about the failure.
void reportFailure(Message number, int unit, std::string_view name, int systemError,
                   std::span<const std::string_view>) {
  reportFailure(number, unit, name, systemError);
}

void reportFailure(Message number, std::span<const int> units, std::string_view name, int systemError,
                   std::span<const std::string_view>) {
  reportFailure(number, units, name, systemError);
}

// The seam has no signal handlers.
bool signalHandlerAtWork() { return false; }
bool otherThreadParked() { return false; }
void awaitOtherThreadsSignal() {}
void registerEndAtOnce(void (*)()) {}

}  // namespace varnel

namespace varnel::fuzzing {
namespace {

// The same number is spelled out in the FORT93 variable that readThroughRun sets; the two must
// change together.
constexpr int kControlUnit = 93;

struct ControlFiles {
  std::string namedPath;
  int namedFd = -1;
  std::string unlinkedPath;  // /proc/self/fd/N of a file with no name left
  int unlinkedFd = -1;
};

// The exit handler is registered before the static in controlFiles is complete, so it runs after
// that object is destroyed and needs its own copy of the path.
std::string gNamedPath;

void removeNamedFile() {
  if (!gNamedPath.empty()) ::unlink(gNamedPath.c_str());
}

// In memory where the system offers it: every input is written and read
// once, and a disk-backed file costs the fuzz loop most of its speed.
int makeTemporary(std::string& path) {
  const char* base = std::getenv("TMPDIR");
  for (std::string dir : {std::string("/dev/shm"), std::string(base && *base ? base : "/tmp")}) {
    path = dir + "/varnel-reader-XXXXXX";
    int fd = ::mkstemp(path.data());
    if (fd >= 0) return fd;
  }
  throw std::runtime_error("cannot create a file in " + path);
}

const ControlFiles& controlFiles() {
  static const ControlFiles files = [] {
    ControlFiles f;
    f.namedFd = makeTemporary(f.namedPath);
    gNamedPath = f.namedPath;
    std::atexit(removeNamedFile);
    std::string gone;
    f.unlinkedFd = makeTemporary(gone);
    ::unlink(gone.c_str());
    // This path works only while the descriptor stays open, so unlinkedFd is never closed here.
    f.unlinkedPath = "/proc/self/fd/" + std::to_string(f.unlinkedFd);
    return f;
  }();
  return files;
}

void replaceContents(int fd, std::span<const unsigned char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    // A result of 0 counts as a failure too, since the loop would otherwise make no progress.
    if (n <= 0) throw std::runtime_error("cannot write the control file");
    done += static_cast<std::size_t>(n);
  }
  // Cuts off what a longer earlier input left: 100 bytes written over 300 leave a file of 100.
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
    throw std::runtime_error("cannot cut the control file");
}

std::int64_t wordAt(std::span<const unsigned char> f, std::size_t at) {
  std::uint32_t u = static_cast<std::uint32_t>(f[at]) | static_cast<std::uint32_t>(f[at + 1]) << 8 |
                    static_cast<std::uint32_t>(f[at + 2]) << 16 |
                    static_cast<std::uint32_t>(f[at + 3]) << 24;
  // The step through 32 signed bits keeps the sign: FC FF FF FF gives -4, not 4294967292. The
  // caller must have checked that four bytes are there.
  return static_cast<std::int32_t>(u);
}

}  // namespace

ReadOutcome readThroughRun(std::span<const unsigned char> input) {
  const ControlFiles& files = controlFiles();
  const bool stream = !input.empty() && (input[0] & 1) != 0;
  const std::span<const unsigned char> bytes = input.empty() ? input : input.subspan(1);
  replaceContents(stream ? files.unlinkedFd : files.namedFd, bytes);
  ::setenv("FORT93", (stream ? files.unlinkedPath : files.namedPath).c_str(), 1);

  ReadOutcome out;
  try {
    ControlRecord record;
    readControlRecord(kControlUnit, record);
    unsigned char body[kControlBodyBytes];
    encodeControlBody(record, body);
    out.body.assign(reinterpret_cast<const char*>(body), sizeof body);
  } catch (const ReaderFailure& failure) {
    out.failure = failure.number;
    // A 24 reported for another unit becomes -24, which readByFraming never returns, so the
    // comparison fails.
    if (failure.unit != kControlUnit) out.failure = -failure.number;  // never the right unit
  }
  (void)closeAllUnits();
  return out;
}

// A piece is a length word, its bytes and a closing word that is skipped unchecked. A negative
// length says that another piece follows: -100 at offset 0 puts the next piece at 4 + 100 + 4 =
// 108.
ReadOutcome readByFraming(std::span<const unsigned char> input) {
  const std::span<const unsigned char> f = input.empty() ? input : input.subspan(1);
  ReadOutcome out;
  std::size_t at = 0;
  for (;;) {
    if (f.size() - at < 4) return {24, {}};
    const std::int64_t v = wordAt(f, at);
    const std::int64_t n = v < 0 ? -v : v;
    const std::size_t body = at + 4;
    const auto available = static_cast<std::int64_t>(f.size() - body);
    // Nothing at all after the length word is 24; a piece cut short is 39. A length of 10 needs 14
    // more bytes, so 12 give 39.
    if (available < n + 4) return {available == 0 ? 24 : 39, {}};
    if (n == 1 && f[body] == 0x1A) return {24, {}};
    const std::size_t take =
        std::min(static_cast<std::size_t>(n), kControlBodyBytes - out.body.size());
    out.body.append(reinterpret_cast<const char*>(f.data() + body), take);
    at = body + static_cast<std::size_t>(n) + 4;
    // Tested before the sign, so a full body succeeds even when its last piece announces another;
    // bytes beyond the body are dropped.
    if (out.body.size() == kControlBodyBytes) return out;
    if (v >= 0) return {67, {}};
  }
}

std::string compareOutcomes(const ReadOutcome& run, const ReadOutcome& framing) {
  if (run.failure != framing.failure)
    return "the reader ended with " + std::to_string(run.failure) + ", the framing gives " +
           std::to_string(framing.failure) + " (0: a record; negative: another unit named)";
  if (run.body != framing.body) {
    std::size_t i = 0;
    while (i < run.body.size() && i < framing.body.size() && run.body[i] == framing.body[i]) ++i;
    return "the record's bytes differ from byte " + std::to_string(i) + " of the body";
  }
  return "";
}

}  // namespace varnel::fuzzing
