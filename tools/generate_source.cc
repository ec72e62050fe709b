// generate-source: writes a synthetic source line list (see
// lib/source_generator.h for what the records hold).
//
//   generate-source --out FILE [--seed N] [--records N] [--bytes N]
//                   [--first-kwl K] [--last-kwl K] [--set N:KWL:KVALUE:KLOGF]...
//                   [--no-zero-klogf] [--reuse] [--verbose]
//
// --bytes N     cut the file to N bytes (or extend it with zero bytes)
// --set         place record N (1-based); the neighbours' KWL are clamped so
//               that the list stays sorted
// --reuse       leave FILE alone when it has the expected size and FILE.stamp
//               names the same options; otherwise write both
//
// There is no sparse mode: the full list takes a few seconds to write (about
// one with optimisation), and a file with holes would hold KWL 0 between its
// records, which is not sorted.
// Exit status 0, 2 for a usage error, 1 when the file cannot be written.

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "lib/source_generator.h"

namespace {

using namespace varnel::toolkit;

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <typename T>
T parseInteger(std::string_view option, std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
    throw UsageError(std::string(option) + ": not an integer in range: '" + std::string(text) + "'");
  return value;
}

PlacedRecord parsePlaced(std::string_view text) {
  std::string_view parts[4];
  std::size_t found = 0;
  std::string_view rest = text;
  for (; found < 3; ++found) {
    std::size_t colon = rest.find(':');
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

std::int64_t sizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int generate(int argc, char** argv) {
  SourceListOptions options;
  std::string out;
  bool reuse = false;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) throw UsageError(std::string(arg) + ": missing value");
      return argv[++i];
    };
    if (arg == "--out") out = value();
    else if (arg == "--seed") options.seed = parseInteger<std::uint64_t>(arg, value());
    else if (arg == "--records") options.records = parseInteger<std::int64_t>(arg, value());
    else if (arg == "--bytes") {
      options.bytes = parseInteger<std::int64_t>(arg, value());
      if (options.bytes < 0) throw UsageError("--bytes: negative size");
    } else if (arg == "--first-kwl") options.firstKwl = parseInteger<std::int32_t>(arg, value());
    else if (arg == "--last-kwl") options.lastKwl = parseInteger<std::int32_t>(arg, value());
    else if (arg == "--set") options.placed.push_back(parsePlaced(value()));
    else if (arg == "--no-zero-klogf") options.zeroKlogf = false;
    else if (arg == "--reuse") reuse = true;
    else if (arg == "--verbose") verbose = true;
    else throw UsageError("unknown option '" + std::string(arg) + "'");
  }
  if (out.empty()) throw UsageError("--out FILE is required");
  try {
    validateSourceListOptions(options);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }

  const std::int64_t size = options.bytes >= 0 ? options.bytes : options.records * kSourceRecordBytes;
  const std::string stampPath = out + ".stamp";
  const std::string line = sourceListStamp(options);
  const std::string stamp = line + "\n";
  if (reuse && sizeOf(out) == size && contentsOf(stampPath) == stamp) {
    if (verbose) std::printf("kept %s (%s)\n", out.c_str(), line.c_str());
    return 0;
  }
  if (reuse) std::remove(stampPath.c_str());
  writeSourceList(out, options);
  if (reuse) {
    std::ofstream s(stampPath, std::ios::binary | std::ios::trunc);
    s << stamp;
    if (!s.flush()) throw std::runtime_error("cannot write " + stampPath);
  }
  if (verbose)
    std::printf("wrote %s, %lld bytes (%s)\n", out.c_str(), static_cast<long long>(size),
                line.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return generate(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "generate-source: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "generate-source: %s\n", e.what());
    return 1;
  }
}
