/*
 * Defines the table that tablog() indexes unchecked.
 */
#include "tables/tablog.h"

namespace varnel {

// Values go by position; missing trailing ones would silently be 0.
alignas(64) const float TABLOG[kTablogSize + 1] = {
#include "tablog_values.inc"
};

}  // namespace varnel
