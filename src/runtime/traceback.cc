#include "runtime/traceback.h"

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
#include <string_view>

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
  std::uint32_t size;
  ShortName name;
};

struct Image {
  std::uintptr_t bias;  // symbol values and the printed PCs are relative to it
  std::uintptr_t low;   // the range of its code in memory: the only place of
  std::uintptr_t high;  // a PC, and mapped, so its bytes can be read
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
    if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0) {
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
          if (i > 0 && s[i - 1] == ' ') {  // " [clone .cold]"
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
    } else if (c == ' ' && depth == 0) {
      // The blank in "operator new" or "operator<< <T>" is part of the name.
      std::size_t token = i;
      while (token > 0 && s[token - 1] != ' ' && s[token - 1] != ':') --token;
      if (i - token < 8 || std::memcmp(s + token, "operator", 8) != 0) {
        begin = i + 1;
        break;
      }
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

// The start of a routine's name, as far as the field shows it, read straight
// from the mangled name for its common shapes: "_Z" ["L"] ["N" qualifiers]
// components ["E"], a component being "St", <length><identifier> or a
// constructor or destructor code. False for what needs the demangler:
// template arguments, substitutions, operators, local entities, unless the
// field is full before them. The demangler costs microseconds per name,
// most of it on the parameter lists that the field never shows. Allocation-
// free, so it serves the library names at report time too.
bool readPlainMangledName(std::string_view mangled, ShortName& out) {
  // Raw characters and no helpers: this runs for every routine, also in
  // unoptimised builds.
  const char* m = mangled.data();
  const std::size_t n = mangled.size();
  std::size_t size = 0;
  auto append = [&out, &size](const char* text, std::size_t length) {
    if (length > kNameWidth - size) length = kNameWidth - size;
    std::memcpy(out.text + size, text, length);
    size += length;
  };
  // <length><identifier>, also for ABI tags; 0 when malformed.
  auto sourceName = [m, n](std::size_t& p) -> std::size_t {
    std::size_t length = 0;
    while (p < n && m[p] >= '0' && m[p] <= '9' && length <= n) length = length * 10 + static_cast<std::size_t>(m[p++] - '0');
    return length <= n - p ? length : 0;
  };

  std::size_t p = 2;
  if (p < n && m[p] == 'L') ++p;
  const bool nested = p < n && m[p] == 'N';
  if (nested) {
    ++p;
    while (p < n && (m[p] == 'K' || m[p] == 'V' || m[p] == 'r' || m[p] == 'R' || m[p] == 'O')) ++p;
  }
  const char* last = nullptr;
  std::size_t lastLength = 0;
  bool separator = false;
  while (size < kNameWidth) {
    if (p >= n) {
      if (nested || size == 0) return false;
      break;
    }
    const char c = m[p];
    if (c == 'L' && nested && p + 1 < n && m[p + 1] >= '1' && m[p + 1] <= '9') {  // internal linkage
      ++p;
      continue;
    }
    if (c == 'S' && p + 1 < n && m[p + 1] == 't' && size == 0) {
      append("std::", 5);
      p += 2;
      continue;
    }
    if (c >= '1' && c <= '9') {
      const std::size_t length = sourceName(p);
      if (length == 0) return false;
      last = m + p;
      lastLength = length;
      p += length;
      // ABI tags ("B5cxx11") only tell library versions apart.
      while (p + 1 < n && m[p] == 'B' && m[p + 1] >= '1' && m[p + 1] <= '9') {
        ++p;
        const std::size_t tag = sourceName(p);
        if (tag == 0) return false;
        p += tag;
      }
      const bool anonymous = lastLength == 12 && std::memcmp(last, "_GLOBAL__N_1", 12) == 0;
      if (!nested) {
        append(last, lastLength);
        if (size < kNameWidth && p < n && m[p] == 'I') return false;
        break;
      }
      const bool another = p < n && ((m[p] >= '1' && m[p] <= '9') || m[p] == 'L');
      if (size == 0 && another && (anonymous || (lastLength == 6 && std::memcmp(last, "varnel", 6) == 0))) continue;
      if (separator) append("::", 2);
      if (anonymous) {
        append("(anonymous namespace)", 21);
      } else {
        append(last, lastLength);
      }
      separator = true;
      continue;
    }
    if (nested && (c == 'C' || c == 'D') && p + 1 < n && m[p + 1] >= '0' && m[p + 1] <= '5' && last != nullptr) {
      if (separator) append("::", 2);
      if (c == 'D') append("~", 1);
      append(last, lastLength);
      p += 2;
      continue;
    }
    if (nested && c == 'E' && size > 0) break;
    return false;
  }
  out.length = static_cast<std::uint8_t>(size);
  return true;
}

// Removes "[abi:cxx11]" and the like in place, also from the middle of a
// name ("name[abi:cxx11]<int>"); returns the new length.
std::size_t withoutAbiTags(char* s) {
  std::size_t to = 0;
  for (std::size_t from = 0; s[from] != '\0';) {
    if (std::strncmp(s + from, "[abi:", 5) == 0) {
      const char* close = std::strchr(s + from, ']');
      if (close != nullptr) {
        from = static_cast<std::size_t>(close - s) + 1;
        continue;
      }
    }
    s[to++] = s[from++];
  }
  s[to] = '\0';
  return to;
}

// The demangler's output buffer, reused from name to name.
struct Demangler {
  char* out = nullptr;
  std::size_t outSize = 0;

  Demangler() = default;
  Demangler(const Demangler&) = delete;
  Demangler& operator=(const Demangler&) = delete;
  ~Demangler() { std::free(out); }

  // `mangled` ends with a NUL. Names that are not mangled stay as they are.
  void plainName(std::string_view mangled, ShortName& name) {
    if (mangled.size() < 3 || mangled[0] != '_' || mangled[1] != 'Z' || !readPlainMangledName(mangled, name)) {
      int status = 0;
      // The full demangler only for the run's own routines: the C++ runtime
      // linked into the program brings thousands of template names whose
      // demangling would cost milliseconds at every start.
      const bool own = mangled.find("6varnel") != std::string_view::npos;
      char* result = own && mangled.substr(0, 2) == "_Z"
                         ? abi::__cxa_demangle(mangled.data(), out, &outSize, &status)
                         : nullptr;
      if (result != nullptr && status == 0) {
        out = result;  // the buffer may have grown
        name.assign(plainRoutineName(out, withoutAbiTags(out)));
      } else {
        name.assign(mangled);
      }
    }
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

// A routine of the symbol table, before its name is read. Sorted with
// qsort: the instantiations of the algorithm templates would add routines
// with long names to every executable.
struct Candidate {
  std::uintptr_t start;
  std::uintptr_t size;
  std::uint32_t name;
};

int compareStarts(const void* a, const void* b) {
  const std::uintptr_t x = static_cast<const Candidate*>(a)->start;
  const std::uintptr_t y = static_cast<const Candidate*>(b)->start;
  return x < y ? -1 : x > y ? 1 : 0;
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
  std::size_t count = 0;
  for (std::size_t i = 0; i < table.count; ++i)
    if (isRoutine(table.symbols[i]) && table.symbols[i].st_name < table.stringsSize) ++count;
  auto* found = static_cast<Candidate*>(std::malloc((count > 0 ? count : 1) * sizeof(Candidate)));
  if (found == nullptr) {
    ::munmap(map, size);
    return;
  }
  count = 0;
  for (std::size_t i = 0; i < table.count; ++i) {
    const ElfW(Sym)& s = table.symbols[i];
    if (isRoutine(s) && s.st_name < table.stringsSize) found[count++] = {s.st_value, s.st_size, s.st_name};
  }
  std::qsort(found, count, sizeof(Candidate), compareStarts);
  // Aliases (complete and base constructors, versioned names) share an address.
  std::size_t unique = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (unique == 0 || found[i].start != found[unique - 1].start) found[unique++] = found[i];

  gRoutines = new Routine[unique];
  gRoutineCount = unique;
  Demangler demangler;
  for (std::size_t i = 0; i < unique; ++i) {
    const char* raw = table.strings + found[i].name;
    const std::size_t limit = table.stringsSize - found[i].name;
    const std::string_view name(raw, ::strnlen(raw, limit));
    gRoutines[i].start = found[i].start;
    gRoutines[i].size = static_cast<std::uint32_t>(std::min<std::uintptr_t>(found[i].size, UINT32_MAX));
    if (name.size() < limit) {
      demangler.plainName(name, gRoutines[i].name);
    } else {
      gRoutines[i].name.assign(name);
    }
  }
  std::free(found);
  ::munmap(map, size);
}

const Image* imageAt(std::uintptr_t pc) {
  for (int i = 0; i < gImageCount; ++i)
    if (pc >= gImages[i].low && pc < gImages[i].high) return &gImages[i];
  return nullptr;
}

std::string_view routineAt(const Image& image, std::uintptr_t offset, ShortName& scratch) {
  if (&image == &gImages[0] && gRoutineCount > 0) {
    // The last routine that starts at or before the offset.
    std::size_t low = 0;
    std::size_t high = gRoutineCount;
    while (low < high) {
      const std::size_t mid = low + (high - low) / 2;
      if (gRoutines[mid].start <= offset) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    if (low > 0 && offset - gRoutines[low - 1].start < gRoutines[low - 1].size) return gRoutines[low - 1].name.view();
    return "Unknown";
  }
  // Libraries: a linear pass over their dynamic symbols, in place, taking a
  // strong name over a weak alias ("raise" over "gsignal"). C++ names that
  // need the demangler stay mangled: it allocates.
  const ElfW(Sym)* best = nullptr;
  for (std::uint32_t i = 0; i < image.symbolCount; ++i) {
    const ElfW(Sym)& s = image.symbols[i];
    if (!isRoutine(s) || offset < s.st_value || offset - s.st_value >= s.st_size) continue;
    if (best == nullptr || ELF64_ST_BIND(best->st_info) == STB_WEAK) best = &s;
    if (ELF64_ST_BIND(s.st_info) != STB_WEAK) break;
  }
  if (best == nullptr) return "Unknown";
  const std::string_view name(image.strings + best->st_name, std::strlen(image.strings + best->st_name));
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
  // Count from this routine's caller: an interceptor of backtrace() (the
  // sanitizers have one) adds a frame of its own in front.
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
