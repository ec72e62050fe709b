#include "runtime/traceback.h"

#include <link.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "runtime/elf_symbols.h"
#include "runtime/routine_names.h"

namespace varnel {
namespace {

constexpr int kMaxFrames = 128;
constexpr int kMaxImages = 32;

struct Image {
  std::uintptr_t bias;  // symbol values and the printed PCs are relative to it
  std::uintptr_t low;   // the range of its code in memory: the only place of
  std::uintptr_t high;  // a PC, and mapped, so its bytes can be read
  ShortName name;
  ElfSymbols dynamic;   // read in place in the mapped image when a frame is named
};

Image gImages[kMaxImages];
int gImageCount = 0;
ExecutableSymbols gExecutable;
bool gPrepared = false;

std::string_view baseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

int collectImage(dl_phdr_info* info, std::size_t, void*) {
  if (gImageCount == kMaxImages) return 1;
  Image& image = gImages[gImageCount];
  image = Image{};
  image.bias = info->dlpi_addr;
  image.low = UINTPTR_MAX;
  const ElfW(Dyn)* dynamic = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0) {
      image.low = std::min<std::uintptr_t>(image.low, info->dlpi_addr + segment.p_vaddr);
      image.high = std::max<std::uintptr_t>(image.high, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
    } else if (segment.p_type == PT_DYNAMIC) {
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + segment.p_vaddr);
    }
  }
  if (image.low >= image.high) return 0;

  // The loader reports the executable first, without a name: it is named
  // when a report needs it (nameExecutable).
  if (gImageCount != 0) {
    const char* name = info->dlpi_name;
    image.name.assign(name != nullptr && name[0] != '\0' ? baseName(name) : "Unknown");
  }
  if (dynamic != nullptr) image.dynamic = dynamicSymbolsOf(dynamic, image.bias);
  ++gImageCount;
  return 0;
}

// The executable's image is named by its file, as the kernel knows it: a
// report's first look into /proc/self, which at start would cost every run
// some 50 us. A file deleted or replaced since the start is still the one
// running, under its old name.
void nameExecutable() {
  if (gImageCount == 0 || gImages[0].name.length != 0) return;
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  std::string_view file(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  constexpr std::string_view kDeleted = " (deleted)";
  if (file.ends_with(kDeleted)) file.remove_suffix(kDeleted.size());
  gImages[0].name.assign(file.empty() ? "Unknown" : baseName(file));
}

const Image* imageAt(std::uintptr_t pc) {
  for (int i = 0; i < gImageCount; ++i)
    if (pc >= gImages[i].low && pc < gImages[i].high) return &gImages[i];
  return nullptr;
}

std::string_view routineAt(const Image& image, std::uintptr_t offset, ShortName& scratch) {
  if (&image == &gImages[0] && gExecutable.hasRoutines)
    return executableRoutineAt(gExecutable, offset, scratch) ? scratch.view() : "Unknown";
  // Libraries: their dynamic symbols, in place. C++ names that need the
  // demangler stay mangled: it allocates.
  const ElfW(Sym)* best = routineCovering(image.dynamic, offset);
  if (best == nullptr) return "Unknown";
  const std::string_view name(image.dynamic.strings + best->st_name,
                              std::strlen(image.dynamic.strings + best->st_name));
  if (name.substr(0, 2) == "_Z" && readPlainMangledName(name, scratch)) return scratch.view();
  return name;
}

// The x86-64 signal return trampoline: mov $15, %rax; syscall (rt_sigreturn).
bool isSignalTrampoline(std::uintptr_t pc) {
  static constexpr unsigned char kCode[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};
  const Image* image = imageAt(pc);
  if (image == nullptr || image->high - pc < sizeof kCode) return false;
  return std::memcmp(reinterpret_cast<const void*>(pc), kCode, sizeof kCode) == 0;
}

struct FrameList {
  void** frames;
  int capacity;
  int count;
};

_Unwind_Reason_Code collectFrame(_Unwind_Context* context, void* argument) {
  FrameList& list = *static_cast<FrameList*>(argument);
  if (list.count >= list.capacity) return _URC_END_OF_STACK;
  list.frames[list.count++] = reinterpret_cast<void*>(_Unwind_GetIP(context));
  return _URC_NO_REASON;
}

// The return addresses of the active frames, innermost first. The unwinder
// is called directly rather than through the C library's backtrace(), which
// loads a shared copy of it at its first call: that load took a good part
// of a short run's start.
int captureFrames(void** frames, int capacity) {
  FrameList list{frames, capacity, 0};
  _Unwind_Backtrace(collectFrame, &list);
  while (list.count > 0 && list.frames[list.count - 1] == nullptr) --list.count;
  return list.count;
}

}  // namespace

void prepareTraceback() {
  if (gPrepared) return;
  gPrepared = true;
  // No first walk of the frames: the linked-in unwinder allocates nothing
  // and takes no lock on first use, and its first walk costs a run tens of
  // microseconds of page faults.
  dl_iterate_phdr(collectImage, nullptr);
  gExecutable = readExecutableSymbols();
}

void appendTraceback(TextBuffer& out, int skipFrames) {
  out.appendField("Image", 19);
  out.appendField("PC", 10);
  out.appendField("Routine", 19);
  out.appendField("Line", 12);
  out.appendField("Source", 19);
  out.append('\n');

  nameExecutable();
  void* frames[kMaxFrames];
  const int n = captureFrames(frames, kMaxFrames);
  // Count from this routine's caller, wherever the walk itself shows up
  // (captureFrames may or may not be inlined).
  int caller = 1;
  for (int i = 0; i < n && i < 4; ++i) {
    if (frames[i] == __builtin_return_address(0)) {
      caller = i;
      break;
    }
  }
  for (int i = caller + skipFrames; i < n; ++i) {
    const auto pc = reinterpret_cast<std::uintptr_t>(frames[i]);
    if (isSignalTrampoline(pc)) continue;
    // A return address may lie past the end of its call's routine (a call
    // that never returns); the PC interrupted by a signal is exact.
    const bool exact = i > 0 && isSignalTrampoline(reinterpret_cast<std::uintptr_t>(frames[i - 1]));
    const Image* image = imageAt(pc);
    const std::uintptr_t offset = image ? pc - image->bias : pc;
    out.appendField(image ? image->name.view() : "Unknown", kNameWidth);
    out.append("  ");
    // The offset within the image, which is what addr2line -e <image> takes.
    out.appendHex(offset, 8);
    out.append("  ");
    ShortName scratch;
    out.appendField(image ? routineAt(*image, exact ? offset : offset - 1, scratch) : "Unknown", kNameWidth);
    out.append("  ");
    out.append("   Unknown");  // no line tables
    out.append("  ");
    out.append("Unknown");
    out.append('\n');
  }
}

}  // namespace varnel
