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

// Writes the list. An existing file is replaced only when it looks like a
// source line list (lookAtFile), or with `force`: a line file, a control
// file, an empty file or one of no known kind is refused with nothing
// written, both before the list is written and again right before it is
// renamed into place. With `reuse`, a file of the expected size whose
// FILE.stamp names the same options (sourceListStamp) is kept, and a new
// list gets a new stamp: the old stamp is removed before the list is
// replaced and the new one written after it, each flushed to disk, so that
// no crash leaves a stamp naming a list the file does not hold. Returns
// false when the file was kept. Throws UsageError for bad options,
// std::runtime_error (DataError) when the file is refused or writing fails.
bool generateSourceList(const std::string& out, const SourceListOptions& options, bool reuse, bool force);

// The line --verbose prints: "wrote FILE, N bytes (STAMP)" or "kept FILE (STAMP)".
std::string generatedListReport(const std::string& out, const SourceListOptions& options, bool wrote);

}  // namespace varnel::toolkit
