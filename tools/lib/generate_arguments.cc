#include "lib/generate_arguments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "io/file_locks.h"
#include "lib/command_errors.h"
#include "lib/file_access.h"
#include "lib/file_kind.h"
#include "lib/value_text.h"

namespace varnel::toolkit {
namespace {

std::int64_t listBytes(const SourceListOptions& o) {
  return o.bytes >= 0 ? o.bytes : o.records * static_cast<std::int64_t>(kSourceRecordBytes);
}

std::int64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A list replaces a list: a line file or a control file named by mistake,
// or the empty file a run's line file starts as, is kept unless forced. A
// file that a run or a command holds as its line file or control file (a
// write lock on the bytes they lock) is kept even then: the run's lines
// would go under no name. A run that reads a list holds no write lock, and
// reads the old list to its end.
void requireReplaceable(const std::string& out, bool force) {
  struct stat st {};
  if (::stat(out.c_str(), &st) != 0 && errno == ENOENT) return;
  if (const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); fd >= 0) {
    struct flock fl = fileLockOn(FileLockRange::Exclusive, F_RDLCK);
    const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    if (held)
      throw DataError(out, -1,
                      "locked by another process (a varnel run or another varnel-tool command holds the file "
                      "until it ends): not replaced, nothing written");
  }
  if (force) return;
  const ReadOnlyFile file(out);
  const FileLooks looks = lookAtFile(file.fd, out, file.size);
  if (looks.kind == FileKind::Source) return;
  const bool known = looks.kind != FileKind::Empty && looks.kind != FileKind::Unknown;
  throw DataError(out, -1,
                  (known ? "looks like " : "is ") + looks.description +
                      ", not a source line list: not replaced, nothing written (--force replaces it)");
}

void writeStamp(const std::string& path, const std::string& stamp) {
  PendingFile file(path, 0666);
  file.write(stamp.data(), stamp.size());
  file.commit(PendingFile::Placement::Replace);
}

}  // namespace

SourceListOptions sourceListOptions(const GenerateArguments& a) {
  SourceListOptions o;
  if (!a.seed.empty()) o.seed = integerOption<std::uint64_t>("--seed", a.seed);
  if (!a.records.empty()) o.records = integerOption<std::int64_t>("--records", a.records);
  if (!a.bytes.empty()) {
    o.bytes = integerOption<std::int64_t>("--bytes", a.bytes);
    if (o.bytes < 0) throw UsageError("--bytes: negative size");
  }
  if (!a.firstKwl.empty()) o.firstKwl = integerOption<std::int32_t>("--first-kwl", a.firstKwl);
  if (!a.lastKwl.empty()) o.lastKwl = integerOption<std::int32_t>("--last-kwl", a.lastKwl);
  for (const std::string& p : a.placed) o.placed.push_back(parsePlacedRecord(p));
  o.zeroKlogf = !a.noZeroKlogf;
  return o;
}

PlacedRecord parsePlacedRecord(std::string_view text) {
  std::string_view parts[4];
  std::string_view rest = text;
  std::size_t found = 0;
  for (; found < 3; ++found) {
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) break;
    parts[found] = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  if (found != 3 || rest.find(':') != std::string_view::npos)
    throw UsageError("--set: expected N:KWL:KVALUE:KLOGF, got '" + std::string(text) + "'");
  parts[3] = rest;
  PlacedRecord p;
  p.number = integerOption<std::int64_t>("--set N", parts[0]);
  p.record.KWL = integerOption<std::int32_t>("--set KWL", parts[1]);
  p.record.KVALUE = integerOption<std::int16_t>("--set KVALUE", parts[2]);
  p.record.KLOGF = integerOption<std::int16_t>("--set KLOGF", parts[3]);
  return p;
}

bool generateSourceList(const std::string& out, const SourceListOptions& options, bool reuse, bool force) {
  try {
    validateSourceListOptions(options);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  const std::int64_t size = listBytes(options);
  const std::string stampPath = out + ".stamp";
  const std::string stamp = sourceListStamp(options) + "\n";
  if (reuse && sizeOf(out) == size && contentsOf(stampPath) == stamp) return false;
  requireReplaceable(out, force);
  // A list being rewritten must not keep the stamp of the one it replaces.
  if (reuse) removeFile(stampPath);
  // Judged again at the end: the file may have been replaced meanwhile.
  writeSourceList(out, options, [&] { requireReplaceable(out, force); });
  if (reuse) writeStamp(stampPath, stamp);
  return true;
}

std::string generatedListReport(const std::string& out, const SourceListOptions& options, bool wrote) {
  if (!wrote) return "kept " + out + " (" + sourceListStamp(options) + ")";
  return "wrote " + out + ", " + std::to_string(listBytes(options)) + " bytes (" + sourceListStamp(options) + ")";
}

}  // namespace varnel::toolkit
