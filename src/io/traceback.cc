#include "io/traceback.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstring>

namespace varnel {
namespace {

constexpr int kMaxFrames = 64;

std::string_view baseName(const char* path) {
  if (path == nullptr) return "Unknown";
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

void prepareTraceback() {
  // The first backtrace() loads the unwinder; do it before it is needed.
  void* frames[4];
  (void)backtrace(frames, 4);
}

void appendTraceback(TextBuffer& out, int skipFrames) {
  out.appendField("Image", 19);
  out.appendField("PC", 10);
  out.appendField("Routine", 19);
  out.appendField("Line", 12);
  out.appendField("Source", 19);
  out.append('\n');

  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  for (int i = skipFrames + 1; i < n; ++i) {
    auto pc = reinterpret_cast<std::uintptr_t>(frames[i]);
    Dl_info info{};
    bool found = dladdr(frames[i], &info) != 0;
    std::uintptr_t base = found ? reinterpret_cast<std::uintptr_t>(info.dli_fbase) : 0;
    out.appendField(found ? baseName(info.dli_fname) : "Unknown", 17);
    out.append("  ");
    out.appendHex(pc - base, 8);
    out.append("  ");
    out.appendField(found && info.dli_sname ? info.dli_sname : "Unknown", 17);
    out.append("  ");
    out.append("   Unknown");
    out.append("  ");
    out.append("Unknown");
    out.append('\n');
  }
}

}  // namespace varnel
