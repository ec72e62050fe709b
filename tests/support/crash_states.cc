/*
 * Turns a log of file operations into the set of disk states a crash could leave, and answers
 * questions about them. readCrashLog parses and sorts the events; crashModel groups them into
 * objects, lists the possible pieces of each, and combines those pieces moment by moment. A state
 * holds one piece index per object, in the order of CrashModel::objects, so it is meaningful only
 * with its own model. Log indices serve as time throughout, which rests on the sort by sequence.
 */
#include "support/crash_states.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

namespace varnel::testing {
namespace {

constexpr std::uint32_t kMagic = 0x31524356u;
// The fields read take 4 + 4 + 8 + 4 + 4 + 4 * 8 + 2 * 8 + 3 * 4 = 84 bytes, and 4 more are
// skipped. Change this together with the reads in readCrashLog.
constexpr std::size_t kHeaderBytes = 88;
constexpr std::int64_t kSector = 512;

// Does no bounds check; the caller must know the bytes are there. memcpy lets `at` be unaligned,
// as it can be after a name.
template <typename T>
T take(const std::string& bytes, std::size_t& at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  at += sizeof v;
  return v;
}

bool isSync(const CrashOp& op) { return op.kind == CrashOpKind::Sync || op.kind == CrashOpKind::SyncAll; }

// The offsets within a write at which a sector ends, `most` of them at most.
std::vector<std::int64_t> tearPoints(const CrashOp& op, std::size_t most) {
  std::vector<std::int64_t> all;
  // Starts at the first boundary past the offset and stops short of the write's end, where nothing
  // would be torn. Offset 500 and length 1100 give 12, 524 and 1036.
  for (std::int64_t end = (op.offset / kSector + 1) * kSector; end < op.offset + op.length; end += kSector)
    all.push_back(end - op.offset);
  if (all.size() <= most || most < 2) return all;
  std::vector<std::int64_t> some;
  // Evenly spread indices with both ends kept: 20 points cut to 8 take 0, 2, 5, 8, 10, 13, 16 and
  // 19. The return above leaves `most` at 2 or more, so the divisor is not zero.
  for (std::size_t i = 0; i < most; ++i) some.push_back(all[i * (all.size() - 1) / (most - 1)]);
  return some;
}

}  // namespace

FileId fileIdOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("no file " + path);
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::vector<CrashOp> readCrashLog(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the crash log " + path);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<CrashOp> log;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < kHeaderBytes) throw std::runtime_error("crash log ends inside an event");
    const std::size_t start = at;
    if (take<std::uint32_t>(bytes, at) != kMagic)
      throw std::runtime_error("crash log: no event at offset " + std::to_string(start));
    CrashOp op;
    op.kind = static_cast<CrashOpKind>(take<std::uint32_t>(bytes, at));
    op.sequence = take<std::uint64_t>(bytes, at);
    op.pid = take<std::int32_t>(bytes, at);
    op.thread = take<std::int32_t>(bytes, at);
    op.file.dev = take<std::uint64_t>(bytes, at);
    op.file.ino = take<std::uint64_t>(bytes, at);
    op.moved.dev = take<std::uint64_t>(bytes, at);
    op.moved.ino = take<std::uint64_t>(bytes, at);
    op.offset = take<std::int64_t>(bytes, at);
    op.length = take<std::int64_t>(bytes, at);
    op.directory = take<std::uint32_t>(bytes, at) != 0;
    const auto nameBytes = take<std::uint32_t>(bytes, at);
    const auto name2Bytes = take<std::uint32_t>(bytes, at);
    at += 4;
    // A truncate uses length too, but as a size with no bytes behind it, so only a write has data
    // to read.
    const std::size_t dataBytes = op.kind == CrashOpKind::Write ? static_cast<std::size_t>(op.length) : 0;
    if (bytes.size() - at < std::size_t{nameBytes} + name2Bytes + dataBytes)
      throw std::runtime_error("crash log ends inside an event");
    op.name = bytes.substr(at, nameBytes);
    at += nameBytes;
    op.name2 = bytes.substr(at, name2Bytes);
    at += name2Bytes;
    op.data = bytes.substr(at, dataBytes);
    at += dataBytes;
    log.push_back(std::move(op));
  }
  std::sort(log.begin(), log.end(), [](const CrashOp& a, const CrashOp& b) { return a.sequence < b.sequence; });
  return log;
}

void applyCrashOp(const CrashOp& op, std::string& bytes, std::int64_t limit) {
  if (op.kind == CrashOpKind::Truncate) {
    bytes.resize(static_cast<std::size_t>(op.length), '\0');
    return;
  }
  if (op.kind != CrashOpKind::Write) return;
  const auto n = static_cast<std::size_t>(limit >= 0 ? std::min(limit, op.length) : op.length);
  const auto at = static_cast<std::size_t>(op.offset);
  // A write past the end leaves a gap of zeros: 5 bytes at offset 20 turn a file of 10 bytes into
  // one of 25, with 10 to 19 zero.
  if (bytes.size() < at + n) bytes.resize(at + n, '\0');
  std::memcpy(&bytes[at], op.data.data(), n);
}

CrashModel crashModel(std::vector<CrashOp> log, std::size_t tearsPerWrite) {
  CrashModel m;
  m.log = std::move(log);
  std::map<std::pair<FileId, bool>, std::size_t> index;
  std::vector<std::size_t> syncsOfAll;
  for (std::size_t g = 0; g < m.log.size(); ++g) {
    const CrashOp& op = m.log[g];
    // Kept out of the objects, since it bears on all of them when the durable prefixes are worked
    // out below.
    if (op.kind == CrashOpKind::SyncAll) {
      syncsOfAll.push_back(g);
      continue;
    }
    const bool directory = op.kind == CrashOpKind::Rename || op.kind == CrashOpKind::Unlink ||
                           op.kind == CrashOpKind::Link || op.directory;
    // The size is taken before the push_back, so it is the new object's index. The flag in the key
    // keeps directory operations apart from file operations on the same id.
    auto [it, added] = index.try_emplace({op.file, directory}, m.objects.size());
    if (added) m.objects.push_back({op.file, directory, {}, {}});
    m.objects[it->second].ops.push_back(g);
  }

  // Every piece, and where the whole prefixes stand among them.
  std::vector<std::vector<std::uint32_t>> wholePiece(m.objects.size());
  // wholePiece[o][p] is the index in pieces of the state after p whole operations. For a write
  // torn at 12, a sync and an untorn write, pieces are {0, 0}, {0, 12}, {1, 0}, {3, 0} and
  // wholePiece is 0, 2, 2, 3.
  for (std::size_t o = 0; o < m.objects.size(); ++o) {
    CrashObject& object = m.objects[o];
    for (std::size_t p = 0; p <= object.ops.size(); ++p) {
      // A sync changes no byte: the prefix that ends with it is the state
      // before it.
      if (p > 0 && isSync(m.log[object.ops[p - 1]])) {
        wholePiece[o].push_back(wholePiece[o].back());
      } else {
        wholePiece[o].push_back(static_cast<std::uint32_t>(object.pieces.size()));
        object.pieces.push_back({p, 0});
      }
      if (p == object.ops.size()) break;
      const CrashOp& op = m.log[object.ops[p]];
      if (op.kind == CrashOpKind::Write)
        for (std::int64_t t : tearPoints(op, tearsPerWrite)) object.pieces.push_back({p, t});
    }
  }

  // A crash just before a sync leaves the most of what that sync would
  // have made durable; between two syncs a later crash only adds states,
  // so those moments and the end are all that need visiting.
  std::vector<std::size_t> moments;
  for (std::size_t g = 0; g < m.log.size(); ++g)
    if (isSync(m.log[g])) moments.push_back(g);
  moments.push_back(m.log.size());

  std::set<std::vector<std::uint32_t>> seen;
  for (std::size_t t : moments) {
    std::vector<std::uint32_t> low(m.objects.size()), high(m.objects.size());
    std::size_t lastOfAll = 0;
    bool anyOfAll = false;
    for (std::size_t g : syncsOfAll)
      if (g < t) {
        lastOfAll = g;
        anyOfAll = true;
      }
    for (std::size_t o = 0; o < m.objects.size(); ++o) {
      const std::vector<std::size_t>& ops = m.objects[o].ops;
      const auto done = static_cast<std::size_t>(std::lower_bound(ops.begin(), ops.end(), t) - ops.begin());
      std::size_t durable = 0;
      for (std::size_t k = done; k > 0; --k)
        if (m.log[ops[k - 1]].kind == CrashOpKind::Sync) {
          durable = k;
          break;
        }
      // A SyncAll makes durable whatever the object had logged before it; the later of this and
      // the object's own last sync wins.
      if (anyOfAll)
        durable = std::max(durable, static_cast<std::size_t>(std::lower_bound(ops.begin(), ops.end(), lastOfAll) -
                                                             ops.begin()));
      low[o] = wholePiece[o][durable];
      high[o] = wholePiece[o][done];
    }
    std::vector<std::uint32_t> state = low;
    // Counts like an odometer with object 0 turning fastest: low {0, 2} and high {1, 3} give {0,
    // 2}, {1, 2}, {0, 3}, {1, 3}. Low must not exceed high, or the count would miss its end. With
    // no objects, one empty state is recorded.
    for (;;) {
      seen.insert(state);
      std::size_t o = 0;
      while (o < state.size() && state[o] == high[o]) {
        state[o] = low[o];
        ++o;
      }
      if (o == state.size()) break;
      ++state[o];
    }
  }
  m.states.assign(seen.begin(), seen.end());
  return m;
}

int objectOf(const CrashModel& m, FileId id) {
  for (std::size_t o = 0; o < m.objects.size(); ++o)
    if (!m.objects[o].directory && m.objects[o].id == id) return static_cast<int>(o);
  return -1;
}

std::string pieceBytes(const CrashModel& m, FileId id, std::size_t piece, std::string initial) {
  const int o = objectOf(m, id);
  if (o < 0) return initial;
  const CrashObject& object = m.objects[static_cast<std::size_t>(o)];
  const CrashPiece& p = object.pieces.at(piece);
  for (std::size_t k = 0; k < p.applied; ++k) applyCrashOp(m.log[object.ops[k]], initial);
  // crashModel tears only writes, so the operation after the applied ones exists and is a write.
  if (p.torn > 0) applyCrashOp(m.log[object.ops[p.applied]], initial, p.torn);
  return initial;
}

std::size_t pieceIn(const CrashModel& m, const std::vector<std::uint32_t>& state, FileId id) {
  const int o = objectOf(m, id);
  return o < 0 ? 0 : state[static_cast<std::size_t>(o)];
}

std::map<std::string, FileId> namesIn(const CrashModel& m, const std::vector<std::uint32_t>& state,
                                      std::map<std::string, FileId> names) {
  std::vector<std::size_t> applied;
  for (std::size_t o = 0; o < m.objects.size(); ++o) {
    const CrashObject& object = m.objects[o];
    if (!object.directory) continue;
    const CrashPiece& p = object.pieces[state[o]];
    applied.insert(applied.end(), object.ops.begin(), object.ops.begin() + static_cast<std::ptrdiff_t>(p.applied));
  }
  // Operations were gathered directory by directory; sorting restores their order of completion,
  // which decides what a name touched twice stands for.
  std::sort(applied.begin(), applied.end());
  for (std::size_t g : applied) {
    const CrashOp& op = m.log[g];
    if (op.kind == CrashOpKind::Rename) {
      names.erase(op.name);
      names[op.name2] = op.moved;
    } else if (op.kind == CrashOpKind::Link) {
      names[op.name2] = op.moved;
    } else if (op.kind == CrashOpKind::Unlink) {
      names.erase(op.name);
    }
  }
  return names;
}

}  // namespace varnel::testing
