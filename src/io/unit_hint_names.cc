/*
 * Writes the pieces of a failure hint into the one text buffer of HintNames. The add functions
 * note the buffer's size, append their text and close the name from that mark, so the caller's
 * order of calls decides which placeholder a piece fills. Variables are read straight from the
 * environment; file facts come through the descriptor, which must still be open.
 */
#include "io/unit_hint_names.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "formats/file_kind.h"
#include "formats/record_framing.h"
#include "io/file_locks.h"
#include "runtime/file_io.h"

namespace varnel {
namespace {

// FORTn, or the variable of a console unit.
const char* variableOf(int unit, char (&buffer)[32]) {
  if (unit == kDefaultOutputUnit) return "FOR_PRINT";
  std::snprintf(buffer, sizeof buffer, "FORT%d", unit);
  return buffer;
}

}  // namespace

void addGivenName(HintNames& names, int unit) {
  char var[32];
  const std::size_t from = names.text.size;
  if (const char* value = std::getenv(variableOf(unit, var))) {
    names.text.append(trimBlanks(value));
  } else {
    names.text.append("fort.");
    names.text.appendDecimal(unit);
  }
  names.close(from);
}

void addUnitNaming(HintNames& names, const UnitConnection& c) {
  // `variable` may point into `var`, so `var` must live until the last append below.
  char var[32];
  const char* variable = variableOf(c.unit, var);
  const char* value = std::getenv(variable);
  const std::size_t from = names.text.size;
  if (value != nullptr) {
    names.text.append(variable);
    names.text.append('=');
    names.text.append(trimBlanks(value));
  } else if (c.use == FileUse::Console) {
    names.text.append("standard output");
  } else {
    names.text.append("fort.");
    names.text.appendDecimal(c.unit);
    names.text.append(" (");
    names.text.append(variable);
    names.text.append(" unset)");
  }
  names.close(from);
}

void addFileLooks(HintNames& names, const UnitConnection& c) {
  struct stat st {};
  // A failed fstat gives -1, which also keeps the head from being read.
  const std::int64_t size = ::fstat(c.descriptor, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
  unsigned char head[kFileKindHeadBytes] = {};
  std::size_t got = 0;
  // A stream cannot be read again from its start.
  if (c.seekable && size > 0) got = readFully(c.descriptor, true, 0, head, sizeof head).bytes;
  // `trailRead` stays null unless the whole word was read, so the judge never gets a partial one.
  unsigned char trail[kLengthWordBytes];
  const unsigned char* trailRead = nullptr;
  if (const std::int64_t at = controlTrailOffset(head, got, size);
      at >= 0 && readFully(c.descriptor, true, at, trail, sizeof trail).bytes == sizeof trail)
    trailRead = trail;
  // An unknown size goes in as 1, so that it does not pass for an empty file's 0.
  const FileKindJudgement judgement = judgeFileKind(head, got, size < 0 ? 1 : size, trailRead);
  char looks[256];
  const std::size_t n = describeFileKind(judgement, looks, sizeof looks);
  const std::size_t from = names.text.size;
  names.text.append(isRecognisedKind(judgement.kind) ? "it looks like " : "it is ");
  names.text.append(std::string_view(looks, n));
  names.close(from);
}

void addLockHolder(HintNames& names, int fd, bool exclusive) {
  // The query overwrites `fl` with a conflicting lock, or sets l_type to F_UNLCK when there is
  // none.
  struct flock fl = fileLockOn(exclusive ? FileLockRange::Exclusive : FileLockRange::Shared,
                               exclusive ? F_WRLCK : F_RDLCK);
  const std::size_t from = names.text.size;
  // The open-file-description query sees locks of both kinds; for one of
  // its own kind, which runs and commands take, it names no process.
  if (::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK && fl.l_pid > 0) {
    names.text.append(" (process ");
    names.text.appendDecimal(fl.l_pid);
    names.text.append(')');
  }
  // Closed even when nothing was appended, so that names added later keep their numbers.
  names.close(from);
}

}  // namespace varnel
