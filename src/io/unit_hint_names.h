// What the hint after a failure names about a unit: its file as the user
// named it, how the environment names it, what the file looks like, and the
// holder of a lock on it. Gathered only once a failure is certain, into
// fixed storage, so that a hint costs the normal path nothing and needs no
// memory that could fail and change the run's status.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "io/unit_table.h"
#include "runtime/file_names.h"
#include "runtime/text_buffer.h"

namespace varnel {

// The names a hint's "%1", "%2", ... take, in the order they are added.
struct HintNames {
  static constexpr std::size_t kMaxNames = 4;
  char storage[2 * kMaxFileName + 1024];
  TextBuffer text{storage, sizeof storage};
  std::string_view names[kMaxNames];
  std::size_t count = 0;

  HintNames() = default;
  HintNames(const HintNames&) = delete;
  HintNames& operator=(const HintNames&) = delete;

  // Everything appended to `text` since `from` becomes the next name.
  void close(std::size_t from) {
    if (count < kMaxNames) names[count++] = text.view().substr(from);
  }
  void add(std::string_view name) {
    const std::size_t from = text.size;
    text.append(name);
    close(from);
  }
  std::span<const std::string_view> view() const { return {names, count}; }
};

// FORTn's value without the blanks around it, else "fort.n".
void addGivenName(HintNames& names, int unit);

// How the environment names the unit's file: "FORT12=lines.bin",
// "fort.12 (FORT12 unset)", "FOR_PRINT=print.txt", "standard output".
void addUnitNaming(HintNames& names, const UnitConnection& c);

// "it is an empty file", "it looks like a line file (3 records of 40
// bytes)": the judge of formats/file_kind.h on the file's first bytes,
// read again through the unit's descriptor.
void addFileLooks(HintNames& names, const UnitConnection& c);

// " (process N)" when a lock on the descriptor's file that a lock of
// `exclusive` kind would meet names its process, else nothing (a lock of
// another run names none).
void addLockHolder(HintNames& names, int fd, bool exclusive);

}  // namespace varnel
