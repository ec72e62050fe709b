/*
 * Turns one --set text into a placed record, and writes a source list or keeps the one already
 * there. With reuse, generateSourceList compares size and stamp first, then removes the stamp,
 * writes the list and writes the new stamp last. Options are validated before a file is touched.
 */
#include "lib/companion_generate.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "lib/companion_errors.h"

namespace varnel::toolkit {
namespace {

// from_chars takes no leading space or plus sign, and the whole text must be used up. The range is
// that of T, so 40000 fails for KVALUE but passes for KWL.
template <typename T>
T parseInteger(std::string_view what, std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
    throw UsageError(std::string(what) + ": not an integer in range: '" + std::string(text) + "'");
  return value;
}

std::int64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

// A file that cannot be opened gives an empty string, which matches no stamp because the expected
// text ends in a newline.
std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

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
  p.number = parseInteger<std::int64_t>("--set N", parts[0]);
  p.record.KWL = parseInteger<std::int32_t>("--set KWL", parts[1]);
  p.record.KVALUE = parseInteger<std::int16_t>("--set KVALUE", parts[2]);
  p.record.KLOGF = parseInteger<std::int16_t>("--set KLOGF", parts[3]);
  return p;
}

bool generateSourceList(const std::string& out, const SourceListOptions& options, bool reuse) {
  try {
    validateSourceListOptions(options);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  const std::int64_t size = options.bytes >= 0 ? options.bytes : options.records * kSourceRecordBytes;
  const std::string stampPath = out + ".stamp";
  const std::string stamp = sourceListStamp(options) + "\n";
  if (reuse && sizeOf(out) == size && contentsOf(stampPath) == stamp) return false;
  // A list being rewritten must not keep the stamp of the one it replaces.
  if (reuse) std::remove(stampPath.c_str());
  writeSourceList(out, options);
  if (reuse) {
    // Written only after the list is complete, so a run that breaks off leaves no stamp and the
    // next one writes the list again.
    std::ofstream s(stampPath, std::ios::binary | std::ios::trunc);
    s << stamp;
    if (!s.flush()) throw std::runtime_error("cannot write " + stampPath);
  }
  return true;
}

}  // namespace varnel::toolkit
