// The generator's command-line pieces shared by `varnel-tool source
// generate` and generate-source: the --set syntax and the --reuse stamp.
#pragma once

#include <string>
#include <string_view>

#include "lib/source_generator.h"

namespace varnel::toolkit {

// "N:KWL:KVALUE:KLOGF"; throws UsageError naming the part that is wrong.
PlacedRecord parsePlacedRecord(std::string_view text);

// Writes the list. With `reuse`, a file of the expected size whose
// FILE.stamp names the same options (sourceListStamp) is kept, and a new
// list gets a new stamp. Returns false when the file was kept. Throws
// UsageError for bad options, std::runtime_error when writing fails.
bool generateSourceList(const std::string& out, const SourceListOptions& options, bool reuse);

}  // namespace varnel::toolkit
