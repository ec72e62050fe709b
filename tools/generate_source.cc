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

#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "lib/companion_errors.h"
#include "lib/companion_generate.h"
#include "lib/source_generator.h"

namespace {

using namespace varnel::toolkit;

template <typename T>
T parseInteger(std::string_view option, std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
    throw UsageError(std::string(option) + ": not an integer in range: '" + std::string(text) + "'");
  return value;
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
    else if (arg == "--set") options.placed.push_back(parsePlacedRecord(value()));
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
  const bool written = generateSourceList(out, options, reuse);
  if (verbose)
    std::printf("%s %s, %lld bytes (%s)\n", written ? "wrote" : "kept", out.c_str(),
                static_cast<long long>(size), sourceListStamp(options).c_str());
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
