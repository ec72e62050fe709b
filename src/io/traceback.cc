#include "io/traceback.h"

#include <cxxabi.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {
namespace {

constexpr int kMaxFrames = 128;
constexpr int kMaxImages = 32;
constexpr std::size_t kNameWidth = 17;  // the image and routine columns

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

struct Routine {
  std::uintptr_t start;  // relative to the executable's load bias
  std::uintptr_t size;
  ShortName name;
};

struct Image {
  std::uintptr_t bias;  // symbol values and the printed PCs are relative to it
  std::uintptr_t low;   // the range of its loadable segments, in memory
  std::uintptr_t high;
  ShortName name;
  // Dynamic symbols, read in place in the mapped image when a frame is named.
  const ElfW(Sym)* symbols;
  const char* strings;
  std::uint32_t symbolCount;
};

Image gImages[kMaxImages];
int gImageCount = 0;
Routine* gRoutines = nullptr;  // the executable's routines, sorted by start
std::size_t gRoutineCount = 0;
bool gPrepared = false;

std::string_view baseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Entries of the dynamic section are relocated by the loader, except in the
// vDSO, whose entries stay relative to its base.
template <typename T>
const T* dynamicPointer(ElfW(Addr) value, std::uintptr_t bias) {
  std::uintptr_t address = value < bias ? value + bias : value;
  return reinterpret_cast<const T*>(address);
}

std::uint32_t gnuHashSymbolCount(const std::uint32_t* table) {
  const std::uint32_t bucketCount = table[0];
  const std::uint32_t firstHashed = table[1];
  const std::uint32_t bloomWords = table[2];
  const auto* buckets =
      reinterpret_cast<const std::uint32_t*>(reinterpret_cast<const ElfW(Addr)*>(table + 4) + bloomWords);
  const std::uint32_t* chains = buckets + bucketCount;
  std::uint32_t last = 0;
  for (std::uint32_t b = 0; b < bucketCount; ++b) last = std::max(last, buckets[b]);
  if (last < firstHashed) return firstHashed;
  while ((chains[last - firstHashed] & 1u) == 0) ++last;  // the last chain ends with bit 0 set
  return last + 1;
}

void findDynamicSymbols(Image& image, const ElfW(Dyn)* dynamic) {
  const std::uint32_t* gnuHash = nullptr;
  const std::uint32_t* sysvHash = nullptr;
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: image.symbols = dynamicPointer<ElfW(Sym)>(d->d_un.d_ptr, image.bias); break;
      case DT_STRTAB: image.strings = dynamicPointer<char>(d->d_un.d_ptr, image.bias); break;
      case DT_GNU_HASH: gnuHash = dynamicPointer<std::uint32_t>(d->d_un.d_ptr, image.bias); break;
      case DT_HASH: sysvHash = dynamicPointer<std::uint32_t>(d->d_un.d_ptr, image.bias); break;
      default: break;
    }
  }
  if (image.symbols == nullptr || image.strings == nullptr) return;
  if (gnuHash != nullptr) {
    image.symbolCount = gnuHashSymbolCount(gnuHash);
  } else if (sysvHash != nullptr) {
    image.symbolCount = sysvHash[1];
  }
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
    if (segment.p_type == PT_LOAD) {
      image.low = std::min<std::uintptr_t>(image.low, info->dlpi_addr + segment.p_vaddr);
      image.high = std::max<std::uintptr_t>(image.high, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
    } else if (segment.p_type == PT_DYNAMIC) {
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + segment.p_vaddr);
    }
  }
  if (image.low >= image.high) return 0;

  // The loader reports the executable first, without a name.
  if (gImageCount == 0) {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    image.name.assign(n > 0 ? baseName({path, static_cast<std::size_t>(n)}) : "Unknown");
  } else {
    const char* name = info->dlpi_name;
    image.name.assign(name != nullptr && name[0] != '\0' ? baseName(name) : "Unknown");
  }
  if (dynamic != nullptr) findDynamicSymbols(image, dynamic);
  ++gImageCount;
  return 0;
}

bool endsWith(const char* s, std::size_t n, std::string_view suffix) {
  return n >= suffix.size() && std::memcmp(s + n - suffix.size(), suffix.data(), suffix.size()) == 0;
}

// "ret ns::name<T>(args) const [clone .cold]" -> "ns::name<T>", then without
// the leading "varnel::" and anonymous namespaces, which only take up room.
// Plain loops over characters: this runs once per routine of the executable.
std::string_view plainRoutineName(const char* s, std::size_t n) {
  for (bool again = true; again;) {
    again = false;
    if (n > 0 && s[n - 1] == ']') {
      for (std::size_t i = n; i-- > 0;) {
        if (s[i] == '[') {
          if (i > 0 && s[i - 1] == ' ') {
            n = i - 1;
            again = true;
          }
          break;
        }
      }
    }
    for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
      if (endsWith(s, n, q)) {
        n -= q.size();
        again = true;
      }
    }
  }
  if (n > 0 && s[n - 1] == ')') {
    int depth = 0;
    for (std::size_t i = n; i-- > 0;) {
      if (s[i] == ')') {
        ++depth;
      } else if (s[i] == '(' && --depth == 0) {
        n = i;
        break;
      }
    }
  }
  // A template function's return type comes before its name.
  std::size_t begin = 0;
  int depth = 0;
  for (std::size_t i = n; i-- > 0;) {
    char c = s[i];
    if (c == '>' || c == ')') {
      ++depth;
    } else if ((c == '<' || c == '(') && depth > 0) {
      --depth;
    } else if (c == ' ' && depth == 0 && !endsWith(s, i, "operator")) {
      begin = i + 1;
      break;
    }
  }
  std::string_view name(s + begin, n - begin);
  for (bool again = true; again;) {
    again = false;
    for (std::string_view prefix : {"varnel::", "(anonymous namespace)::"}) {
      if (name.size() >= prefix.size() && std::memcmp(name.data(), prefix.data(), prefix.size()) == 0) {
        name.remove_prefix(prefix.size());
        again = true;
      }
    }
  }
  return name;
}

// Demangles only as much of a routine's name as the traceback shows. Whole
// names spend most of their length, and of the demangler's time, on
// parameter lists and the types that substitutions repeat in them.
struct RoutineNameDemangler {
  static constexpr int kMaxPrefixes = 64;
  char* out = nullptr;
  std::size_t outSize = 0;
  std::string prefix;

  RoutineNameDemangler() = default;
  RoutineNameDemangler(const RoutineNameDemangler&) = delete;
  RoutineNameDemangler& operator=(const RoutineNameDemangler&) = delete;
  ~RoutineNameDemangler() { std::free(out); }

  const char* demangle(const char* mangled) {
    int status = 0;
    char* result = abi::__cxa_demangle(mangled, out, &outSize, &status);
    if (status != 0 || result == nullptr) return nullptr;
    out = result;  // the buffer may have grown
    return out;
  }

  // `mangled` is followed by a NUL. Names that are not mangled stay.
  std::string_view plainName(std::string_view mangled) {
    if (mangled.size() < 3 || mangled[0] != '_' || mangled[1] != 'Z') return mangled;
    // A plain function outside any class or namespace:
    // "_Z" ["L"] <length> <identifier> <parameters>.
    std::size_t p = mangled[2] == 'L' ? 3 : 2;
    if (p < mangled.size() && mangled[p] >= '1' && mangled[p] <= '9') {
      std::size_t length = 0;
      while (p < mangled.size() && mangled[p] >= '0' && mangled[p] <= '9' && length < mangled.size())
        length = length * 10 + static_cast<std::size_t>(mangled[p++] - '0');
      if (length <= mangled.size() - p) {
        std::size_t end = p + length;
        if (end == mangled.size() || (mangled[end] != 'I' && mangled[end] != 'B'))
          return mangled.substr(p, length);
      }
    }
    // Otherwise the name is the shortest prefix "_Z...E" that demangles: the
    // demangler reads left to right, so that prefix holds the whole name.
    prefix.assign(mangled);
    int tries = 0;
    for (std::size_t i = 2; i < prefix.size() && tries < kMaxPrefixes; ++i) {
      if (prefix[i] != 'E') continue;
      ++tries;
      const char kept = prefix[i + 1];
      prefix[i + 1] = '\0';
      const char* name = demangle(prefix.c_str());
      prefix[i + 1] = kept;
      if (name != nullptr) return plainRoutineName(name, std::strlen(name));
    }
    const char* name = demangle(prefix.c_str());
    return name != nullptr ? plainRoutineName(name, std::strlen(name)) : mangled;
  }
};

struct ElfSymbols {
  const ElfW(Sym)* symbols = nullptr;
  std::size_t count = 0;
  const char* strings = nullptr;
  std::size_t stringsSize = 0;
};

// The symbol table of the mapped executable file: .symtab, else .dynsym.
ElfSymbols symbolTableOf(const unsigned char* file, std::size_t size) {
  ElfSymbols result;
  if (size < sizeof(ElfW(Ehdr)) || std::memcmp(file, ELFMAG, SELFMAG) != 0) return result;
  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(file);
  if (header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_shentsize != sizeof(ElfW(Shdr))) return result;
  if (header->e_shoff > size || (size - header->e_shoff) / sizeof(ElfW(Shdr)) < header->e_shnum) return result;
  const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(file + header->e_shoff);
  const ElfW(Shdr)* table = nullptr;
  for (ElfW(Word) type : {ElfW(Word){SHT_SYMTAB}, ElfW(Word){SHT_DYNSYM}}) {
    for (int i = 0; i < header->e_shnum && table == nullptr; ++i)
      if (sections[i].sh_type == type) table = &sections[i];
    if (table != nullptr) break;
  }
  if (table == nullptr || table->sh_link >= header->e_shnum) return result;
  const ElfW(Shdr)& strings = sections[table->sh_link];
  if (table->sh_offset > size || size - table->sh_offset < table->sh_size) return result;
  if (strings.sh_offset > size || size - strings.sh_offset < strings.sh_size) return result;
  result.symbols = reinterpret_cast<const ElfW(Sym)*>(file + table->sh_offset);
  result.count = table->sh_size / sizeof(ElfW(Sym));
  result.strings = reinterpret_cast<const char*>(file + strings.sh_offset);
  result.stringsSize = strings.sh_size;
  return result;
}

bool isRoutine(const ElfW(Sym)& s) {
  unsigned type = ELF64_ST_TYPE(s.st_info);
  return (type == STT_FUNC || type == STT_GNU_IFUNC) && s.st_shndx != SHN_UNDEF && s.st_value != 0 &&
         s.st_size != 0;
}

void readExecutableRoutines() {
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  void* map = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return;
  const auto size = static_cast<std::size_t>(st.st_size);

  const ElfSymbols table = symbolTableOf(static_cast<const unsigned char*>(map), size);
  struct Candidate {
    std::uintptr_t start;
    std::uintptr_t size;
    std::uint32_t name;
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < table.count; ++i) {
    const ElfW(Sym)& s = table.symbols[i];
    if (isRoutine(s) && s.st_name < table.stringsSize) candidates.push_back({s.st_value, s.st_size, s.st_name});
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.start < b.start; });
  // Aliases (complete and base constructors, versioned names) share an address.
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const Candidate& a, const Candidate& b) { return a.start == b.start; }),
                   candidates.end());

  gRoutines = new Routine[candidates.size()];
  gRoutineCount = candidates.size();
  RoutineNameDemangler demangler;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const char* raw = table.strings + candidates[i].name;
    const std::size_t limit = table.stringsSize - candidates[i].name;
    std::string_view name(raw, ::strnlen(raw, limit));
    if (name.size() < limit) name = demangler.plainName(name);
    gRoutines[i] = Routine{candidates[i].start, candidates[i].size, {}};
    gRoutines[i].name.assign(name);
  }
  ::munmap(map, size);
}

const Image* imageAt(std::uintptr_t pc) {
  for (int i = 0; i < gImageCount; ++i)
    if (pc >= gImages[i].low && pc < gImages[i].high) return &gImages[i];
  return nullptr;
}

std::string_view routineAt(const Image& image, std::uintptr_t offset) {
  if (&image == &gImages[0] && gRoutineCount > 0) {
    const Routine* end = gRoutines + gRoutineCount;
    const Routine* next = std::upper_bound(static_cast<const Routine*>(gRoutines), end, offset,
                                           [](std::uintptr_t v, const Routine& r) { return v < r.start; });
    if (next != gRoutines) {
      const Routine& r = next[-1];
      if (offset - r.start < r.size) return r.name.view();
    }
    return "Unknown";
  }
  // Libraries: a linear pass over their dynamic symbols, in place. C++ names
  // stay mangled here; demangling needs the allocator.
  for (std::uint32_t i = 0; i < image.symbolCount; ++i) {
    const ElfW(Sym)& s = image.symbols[i];
    if (isRoutine(s) && offset >= s.st_value && offset - s.st_value < s.st_size) {
      const char* name = image.strings + s.st_name;
      return {name, ::strnlen(name, kNameWidth)};
    }
  }
  return "Unknown";
}

// The x86-64 signal return trampoline: mov $15, %rax; syscall (rt_sigreturn).
bool isSignalTrampoline(std::uintptr_t pc) {
  static constexpr unsigned char kCode[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};
  const Image* image = imageAt(pc);
  if (image == nullptr || image->high - pc < sizeof kCode) return false;
  return std::memcmp(reinterpret_cast<const void*>(pc), kCode, sizeof kCode) == 0;
}

}  // namespace

void prepareTraceback() {
  if (gPrepared) return;
  gPrepared = true;
  // The first backtrace() loads the unwinder, which allocates.
  void* frames[4];
  (void)backtrace(frames, 4);
  dl_iterate_phdr(collectImage, nullptr);
  readExecutableRoutines();
}

void appendTraceback(TextBuffer& out, int skipFrames) {
  out.appendField("Image", 19);
  out.appendField("PC", 10);
  out.appendField("Routine", 19);
  out.appendField("Line", 12);
  out.appendField("Source", 19);
  out.append('\n');

  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  for (int i = skipFrames + 1; i < n; ++i) {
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
    out.appendField(image ? routineAt(*image, exact ? offset : offset - 1) : "Unknown", kNameWidth);
    out.append("  ");
    out.append("   Unknown");  // no line tables
    out.append("  ");
    out.append("Unknown");
    out.append('\n');
  }
}

}  // namespace varnel
