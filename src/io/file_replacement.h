// Replacing a unit's file by a new one: the new content goes to a file of
// its own beside the old one, is stored, and is renamed over the old name,
// so that after a crash the name reaches the old content or the new one,
// never a mix. A rewrite in place cannot promise that: the sectors of one
// write may reach the disk in any order.
#pragma once

#include <cstddef>

#include "io/unit_table.h"

namespace varnel {

// Puts a new file holding exactly `bytes` where the name of `c` leads (at the
// end of its symbolic links, which stay), with the old file's permission
// bits, owner and group, stores it and the directory that names it, and
// connects the unit to it.
//
// Returns false, having changed nothing, where a new file would not serve
// as the old one: no regular file, other hard links (they would keep the
// old content), an access ACL, a name that no longer reaches the unit's
// file, an owner or group that cannot be given to the new file, or a
// directory that takes no new file (read-only, no write permission) or will
// not rename it, or a file system without room for it. The caller then
// writes the old file in place.
//
// Stops the run with 38 when the new file cannot be written or stored (it
// is removed; the old file is untouched), when the directory's new entry
// cannot be stored (the name then reaches the old file or the new one), and
// when the unit's file has lost every name since it was opened (a count
// written there would be lost).
bool replaceUnitFile(UnitConnection& c, const unsigned char* bytes, std::size_t n);

}  // namespace varnel
