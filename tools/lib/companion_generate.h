// The generator's command line, shared by `varnel-tool source generate` and
// generate-source: the options as given, the --set syntax, the --reuse
// stamp and what --verbose says.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/source_generator.h"

namespace varnel::toolkit {

// The options as text, empty where not given.
struct GenerateArguments {
  std::string seed, records, bytes, firstKwl, lastKwl;
  std::vector<std::string> placed;
  bool noZeroKlogf = false;
};

// Throws UsageError naming the option that is wrong.
SourceListOptions sourceListOptions(const GenerateArguments& arguments);

// "N:KWL:KVALUE:KLOGF"; throws UsageError naming the part that is wrong.
PlacedRecord parsePlacedRecord(std::string_view text);

// Writes the list. With `reuse`, a file of the expected size whose
// FILE.stamp names the same options (sourceListStamp) is kept, and a new
// list gets a new stamp. Returns false when the file was kept. Throws
// UsageError for bad options, std::runtime_error when writing fails.
bool generateSourceList(const std::string& out, const SourceListOptions& options, bool reuse);

// The line --verbose prints: "wrote FILE, N bytes (STAMP)" or "kept FILE (STAMP)".
std::string generatedListReport(const std::string& out, const SourceListOptions& options, bool wrote);

}  // namespace varnel::toolkit
