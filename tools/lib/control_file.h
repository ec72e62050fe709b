// Control files for tests and demos: one framed record (length word, the
// 2848-byte ControlRecord body, length word), written and read without the
// run's unit machinery.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "formats/control_record.h"

namespace varnel::toolkit {

inline constexpr std::size_t kControlFileBytes = kControlBodyBytes + 8;

// Creates or replaces `path` with the single record; throws std::runtime_error.
void writeControlFile(const std::string& path, const ControlRecord& record);

// The first record's first 2848 body bytes. Throws std::runtime_error when the
// file is shorter than the record, the body is shorter than 2848 bytes, the
// leading length word is negative (a chained record) or the trailing word
// differs from the leading one.
ControlRecord readControlFile(const std::string& path);

// Applies one "NAME=VALUE" to the record: any of the 15 item names, DECKJ as
// DECKJ[i]=v with i from 1 to 693. Integers are decimal and range-checked;
// reals are read with strtod / strtof (so exactly rounded; "nan", "inf",
// "-0" and hexadecimal forms work). Throws std::invalid_argument.
void assignControlItem(ControlRecord& record, std::string_view assignment);

}  // namespace varnel::toolkit
