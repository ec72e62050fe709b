// generate-source: writes a synthetic source line list (see
// lib/source_generator.h for what the records hold). A build-tree helper for
// the tests, the demo and the benchmarks: the work is varnel-tool source
// generate's (lib/generate_arguments.h).
//
//   generate-source --out FILE [--seed N] [--records N] [--bytes N]
//                   [--first-kwl K] [--last-kwl K] [--set N:KWL:KVALUE:KLOGF]...
//                   [--no-zero-klogf] [--reuse] [--force] [--verbose]
//
// --bytes N     cut the file to N bytes (or extend it with zero bytes)
// --set         place record N (1-based); the neighbours' KWL are clamped so
//               that the list stays sorted
// --reuse       leave FILE alone when it has the expected size and FILE.stamp
//               names the same options; otherwise write both
// --force       replace FILE even when it does not look like a source list
//
// There is no sparse mode: the full list takes a few seconds to write (about
// one with optimisation), and a file with holes would hold KWL 0 between its
// records, which is not sorted.
// Exit status 0, 2 for a usage error, 1 when the file cannot be written.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "lib/command_errors.h"
#include "lib/generate_arguments.h"

namespace {

using namespace varnel::toolkit;

int generate(int argc, char** argv) {
  GenerateArguments a;
  std::string out;
  bool reuse = false;
  bool force = false;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(std::string(arg) + ": missing value");
      return argv[++i];
    };
    if (arg == "--out") out = value();
    else if (arg == "--seed") a.seed = value();
    else if (arg == "--records") a.records = value();
    else if (arg == "--bytes") a.bytes = value();
    else if (arg == "--first-kwl") a.firstKwl = value();
    else if (arg == "--last-kwl") a.lastKwl = value();
    else if (arg == "--set") a.placed.push_back(value());
    else if (arg == "--no-zero-klogf") a.noZeroKlogf = true;
    else if (arg == "--reuse") reuse = true;
    else if (arg == "--force") force = true;
    else if (arg == "--verbose") verbose = true;
    else throw UsageError("unknown option '" + std::string(arg) + "'");
  }
  if (out.empty()) throw UsageError("--out FILE is required");
  const SourceListOptions options = sourceListOptions(a);
  const bool wrote = generateSourceList(out, options, reuse, force);
  if (verbose && (std::printf("%s\n", generatedListReport(out, options, wrote).c_str()) < 0 || std::fflush(stdout) != 0))
    throw std::runtime_error(std::string("standard output: ") + std::strerror(errno));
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
