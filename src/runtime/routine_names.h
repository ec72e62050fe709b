// Routine names as the traceback shows them: the plain name without return
// type, parameters, "varnel::" and anonymous namespaces, cut to its column.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace varnel {

inline constexpr std::size_t kNameWidth = 17;  // the image and routine columns

// Names are kept only as far as the traceback shows them.
struct ShortName {
  char text[kNameWidth];
  std::uint8_t length = 0;

  void assign(std::string_view s) {
    length = static_cast<std::uint8_t>(std::min(s.size(), kNameWidth));
    std::memcpy(text, s.data(), length);
  }
  std::string_view view() const { return {text, length}; }
};

// The start of a routine's name, as far as the field shows it, read straight
// from the mangled name for its common shapes; false for what needs the
// demangler. Allocation-free, so it serves the library names at report time
// too.
bool readPlainMangledName(std::string_view mangled, ShortName& out);

// The demangler's output buffer, reused from name to name. Allocates: for
// the names gathered before the run.
struct Demangler {
  char* out = nullptr;
  std::size_t outSize = 0;

  Demangler() = default;
  Demangler(const Demangler&) = delete;
  Demangler& operator=(const Demangler&) = delete;
  ~Demangler();

  // `mangled` ends with a NUL. Names that are not mangled stay as they are.
  void plainName(std::string_view mangled, ShortName& name);
};

}  // namespace varnel
