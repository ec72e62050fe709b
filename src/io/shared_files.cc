/*
 * Checks a unit about to be connected against the connected ones and ends the run when their uses
 * of one stored file clash. identify has to fill in the unit first, since an unidentified unit
 * matches nothing. A small table of noted files, filled before the units connect, is searched
 * together with the connected units to tell whether a file belongs to a record unit.
 */
#include "io/shared_files.h"

#include <unistd.h>

#include <string>

#include "io/unit_file_names.h"
#include "io/unit_hint_names.h"
#include "runtime/failure.h"
#include "runtime/file_names.h"
#include "runtime/messages.h"

namespace varnel {

namespace {

bool sameFile(const UnitConnection& a, const UnitConnection& b) {
  return a.identified && b.identified && a.device == b.device && a.inode == b.inode;
}

// The order of the tests decides: Console with Unused is refused by the first, before the second
// could let it pass. After both, only two readers may share.
bool mayShare(FileUse a, FileUse b) {
  // Console units on one file share one descriptor (consoleOnSameFile).
  if (a == FileUse::Console || b == FileUse::Console) return a == b;
  if (a == FileUse::Unused || b == FileUse::Unused) return true;
  return a == FileUse::Read && b == FileUse::Read;
}

// The connected unit whose file `c` reaches when the two may not share it.
const UnitConnection* conflictingHolder(const UnitConnection& c) {
  // Terminals, pipes and other files that keep no data may be shared freely.
  if (!c.storesData) return nullptr;
  for (int i = 0; i < kMaxUnits; ++i) {
    const UnitConnection* held = connectionInSlot(i);
    if (held != nullptr && sameFile(*held, c) && !mayShare(held->use, c.use)) return held;
  }
  return nullptr;
}

struct NotedFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};
constexpr int kMaxNotedFiles = 8;
NotedFile gNotedFiles[kMaxNotedFiles];
// Counts the entries that are completely written; volatile because a signal handler may read it
// between two steps of noteRecordUnitFiles.
volatile int gNotedCount = 0;

}  // namespace

void identify(UnitConnection& c, const struct stat& st) {
  c.identified = true;
  c.storesData = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
  c.device = static_cast<std::uint64_t>(st.st_dev);
  c.inode = static_cast<std::uint64_t>(st.st_ino);
}

void refuseSharedFile(const UnitConnection& c, int fd) {
  const UnitConnection* holder = conflictingHolder(c);
  if (holder == nullptr) return;
  if (fd > 2) ::close(fd);
  const int units[] = {holder->unit, c.unit};
  HintNames names;
  addUnitNaming(names, *holder);
  addUnitNaming(names, c);
  reportFailure(kFileAlreadyConnected, units, c.fileName(), 0, names.view());
}

// A console unit on a file another console unit already writes takes that
// unit's descriptor: a second descriptor would cut or overwrite its lines.
UnitConnection* consoleOnSameFile(const UnitConnection& c) {
  // storesData is not asked here, so console units on one terminal or pipe match too.
  for (int i = 0; i < kMaxUnits; ++i) {
    UnitConnection* other = connectionInSlot(i);
    if (other != nullptr && other->use == FileUse::Console && sameFile(*other, c)) return other;
  }
  return nullptr;
}

void noteRecordUnitFiles(std::initializer_list<int> units) {
  for (int unit : units) {
    // Files beyond the eighth are dropped silently.
    if (gNotedCount >= kMaxNotedFiles) return;
    std::string name;
    struct stat st {};
    if (!findUnitFileName(unit, name) || name.size() > kMaxFileName || ::stat(name.c_str(), &st) != 0)
      continue;
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) continue;
    gNotedFiles[gNotedCount] = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    // Raised only after the entry is filled, so an interrupting reader never sees half of one.
    gNotedCount = gNotedCount + 1;
  }
}

bool isRecordUnitFile(std::uint64_t device, std::uint64_t inode) {
  for (int i = 0; i < gNotedCount; ++i)
    if (gNotedFiles[i].device == device && gNotedFiles[i].inode == inode) return true;
  for (int i = 0; i < kMaxUnits; ++i) {
    const UnitConnection* c = connectionInSlot(i);
    if (c != nullptr && c->use != FileUse::Console && c->storesData && c->device == device && c->inode == inode)
      return true;
  }
  return false;
}

// The old entries stay in the table, but no search reaches them.
void forgetNotedFiles() { gNotedCount = 0; }

}  // namespace varnel
