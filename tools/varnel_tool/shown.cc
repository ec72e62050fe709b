/*
 * Formats one value twice, for text and for JSON: integers share one spelling, reals take
 * exactDecimal and jsonReal.
 */
#include "varnel_tool/shown.h"

#include "lib/json_text.h"
#include "lib/value_text.h"

namespace varnel::commands {

using namespace varnel::toolkit;

Shown shown(std::int32_t v) { return {std::to_string(v), std::to_string(v)}; }
Shown shown(float v) { return {exactDecimal(v), jsonReal(v)}; }
Shown shown(double v) { return {exactDecimal(v), jsonReal(v)}; }

}  // namespace varnel::commands
