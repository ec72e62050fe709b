// The states a crash could leave on the disk, rebuilt from the log that
// tests/fault/crash_recorder.c writes while a real program runs.
//
// The model, per file (and per directory, whose renames and unlinks are its
// operations): everything before its last completed sync is on the disk;
// of the operations after it, any prefix in the order they completed, the
// last write of the prefix possibly torn at a 512-byte boundary of the file.
// Files are independent of each other, except that the crash happens at one
// moment for all of them: a file synced before that moment holds everything
// up to its sync, whatever the other files hold. A sync of a file does not
// make its rename durable, nor a sync of its directory its data.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace varnel::testing {

struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  auto operator<=>(const FileId&) const = default;
};

// The file a path names now (following symbolic links); throws when none.
FileId fileIdOf(const std::string& path);

enum class CrashOpKind : std::uint32_t {
  Write = 1,
  Truncate = 2,
  Sync = 3,
  Rename = 4,
  Unlink = 5,
  SyncAll = 6,
  Link = 7,
};

struct CrashOp {
  CrashOpKind kind = CrashOpKind::Write;
  std::uint64_t sequence = 0;
  int pid = 0;
  int thread = 0;
  FileId file;   // the file; for a rename, unlink or link its directory
  FileId moved;  // a rename or link: the file it names
  std::int64_t offset = 0;
  std::int64_t length = 0;  // a truncate: the new size
  bool directory = false;   // a sync of a directory
  std::string name;         // rename and link: from; unlink: the path
  std::string name2;        // rename and link: to
  std::string data;         // a write: its bytes
};

// The log in the order the calls completed; throws on a malformed log.
std::vector<CrashOp> readCrashLog(const std::string& path);

// One state of one file: its first `applied` operations whole and, when
// `torn` > 0, the first `torn` bytes of the next one (a write).
struct CrashPiece {
  std::size_t applied = 0;
  std::int64_t torn = 0;
};

struct CrashObject {
  FileId id;
  bool directory = false;
  std::vector<std::size_t> ops;     // indices into the log, syncs included
  std::vector<CrashPiece> pieces;   // every state, by growing prefix
};

struct CrashModel {
  std::vector<CrashOp> log;
  std::vector<CrashObject> objects;
  // Every distinct combination a crash can leave: one piece per object.
  std::vector<std::vector<std::uint32_t>> states;
};

// Builds the model. A write crossing more than `tearsPerWrite` sector
// boundaries is torn at that many of them, spread over the write, always
// including the first and the last; every operation boundary is kept.
CrashModel crashModel(std::vector<CrashOp> log, std::size_t tearsPerWrite = 8);

// The object of `id`, or -1 when the log never touches it.
int objectOf(const CrashModel& m, FileId id);

// The bytes of file `id` in one piece of its object, from `initial` (its
// contents before the program ran, empty for a file it created).
std::string pieceBytes(const CrashModel& m, FileId id, std::size_t piece, std::string initial);

// `judge` applied to the bytes of every piece of `id`'s object, in order,
// built up once; one result for a file the log never touches.
template <typename T>
std::vector<T> judgePieces(const CrashModel& m, FileId id, std::string initial,
                           const std::function<T(const std::string&)>& judge);

// The piece of `id` in a state (0 for a file the log never touches).
std::size_t pieceIn(const CrashModel& m, const std::vector<std::uint32_t>& state, FileId id);

// What each name stands for in a state, from the names before the run and
// the renames, links and unlinks that state holds.
std::map<std::string, FileId> namesIn(const CrashModel& m, const std::vector<std::uint32_t>& state,
                                      std::map<std::string, FileId> names);

// ---- implementation of the template -------------------------------------------

// Applies operation `op` to `bytes`, only its first `limit` bytes when a
// write and `limit` >= 0.
void applyCrashOp(const CrashOp& op, std::string& bytes, std::int64_t limit = -1);

template <typename T>
std::vector<T> judgePieces(const CrashModel& m, FileId id, std::string initial,
                           const std::function<T(const std::string&)>& judge) {
  const int o = objectOf(m, id);
  if (o < 0) return {judge(initial)};
  const CrashObject& object = m.objects[static_cast<std::size_t>(o)];
  std::vector<T> out;
  out.reserve(object.pieces.size());
  std::size_t applied = 0;
  for (const CrashPiece& p : object.pieces) {
    while (applied < p.applied) applyCrashOp(m.log[object.ops[applied++]], initial);
    if (p.torn == 0) {
      out.push_back(judge(initial));
    } else {
      std::string torn = initial;
      applyCrashOp(m.log[object.ops[applied]], torn, p.torn);
      out.push_back(judge(torn));
    }
  }
  return out;
}

}  // namespace varnel::testing
