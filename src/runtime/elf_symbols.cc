#include "runtime/elf_symbols.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace varnel {
namespace {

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

// A routine whose name can be read: the ones that the traceback names.
bool isNamedRoutine(const ElfSymbols& table, const ElfW(Sym)& s) {
  return isRoutine(s) && s.st_name < table.stringsSize;
}

// Its name up to the NUL; `terminated` false when the table ends first.
std::string_view nameOf(const ElfSymbols& table, const ElfW(Sym)& s, bool& terminated) {
  const char* raw = table.strings + s.st_name;
  const std::size_t limit = table.stringsSize - s.st_name;
  const std::size_t length = ::strnlen(raw, limit);
  terminated = length < limit;
  return {raw, length};
}

// Mangled names of the run's own routines that the plain reading of the
// mangled form cannot show; the C++ runtime linked into the program brings
// thousands of template names whose demangling would cost milliseconds at
// every start, and they are shown as they are.
bool needsDemangler(std::string_view name) {
  ShortName unused;
  return name.size() >= 3 && name[0] == '_' && name[1] == 'Z' && name.find("6varnel") != std::string_view::npos &&
         !readPlainMangledName(name, unused);
}

}  // namespace

bool isRoutine(const ElfW(Sym)& s) {
  unsigned type = ELF64_ST_TYPE(s.st_info);
  return (type == STT_FUNC || type == STT_GNU_IFUNC) && s.st_shndx != SHN_UNDEF && s.st_value != 0 &&
         s.st_size != 0;
}

ElfSymbols dynamicSymbolsOf(const ElfW(Dyn)* dynamic, std::uintptr_t bias) {
  ElfSymbols table;
  const std::uint32_t* gnuHash = nullptr;
  const std::uint32_t* sysvHash = nullptr;
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: table.symbols = dynamicPointer<ElfW(Sym)>(d->d_un.d_ptr, bias); break;
      case DT_STRTAB: table.strings = dynamicPointer<char>(d->d_un.d_ptr, bias); break;
      case DT_GNU_HASH: gnuHash = dynamicPointer<std::uint32_t>(d->d_un.d_ptr, bias); break;
      case DT_HASH: sysvHash = dynamicPointer<std::uint32_t>(d->d_un.d_ptr, bias); break;
      default: break;
    }
  }
  if (table.symbols == nullptr || table.strings == nullptr) return ElfSymbols{};
  if (gnuHash != nullptr) {
    table.count = gnuHashSymbolCount(gnuHash);
  } else if (sysvHash != nullptr) {
    table.count = sysvHash[1];
  }
  return table;
}

const ElfW(Sym)* routineCovering(const ElfSymbols& table, std::uintptr_t offset) {
  const ElfW(Sym)* best = nullptr;
  for (std::size_t i = 0; i < table.count; ++i) {
    const ElfW(Sym)& s = table.symbols[i];
    if (!isRoutine(s) || offset < s.st_value || offset - s.st_value >= s.st_size) continue;
    if (best == nullptr || ELF64_ST_BIND(best->st_info) == STB_WEAK) best = &s;
    if (ELF64_ST_BIND(s.st_info) != STB_WEAK) break;
  }
  return best;
}

namespace {

// The ELF header of the running executable, where the loader mapped it.
extern "C" const ElfW(Ehdr) __ehdr_start;

// True when the file at `fd` starts with the bytes that the executable's
// first segment has in memory (its headers, notes and dynamic symbols): a
// file that is another build differs there.
bool isRunningExecutable(int fd) {
  const ElfW(Ehdr)& header = __ehdr_start;
  const auto* segments =
      reinterpret_cast<const ElfW(Phdr)*>(reinterpret_cast<const unsigned char*>(&header) + header.e_phoff);
  std::size_t mapped = 0;
  for (int i = 0; i < header.e_phnum; ++i)
    if (segments[i].p_type == PT_LOAD && segments[i].p_offset == 0) mapped = segments[i].p_filesz;
  unsigned char first[4096];
  const std::size_t n = std::min(mapped, sizeof first);
  return n >= sizeof header && ::pread(fd, first, n, 0) == static_cast<ssize_t>(n) &&
         std::memcmp(first, &header, n) == 0;
}

// The executable's file: by the path it was started by, else /proc's link,
// whichever is the file running (-1 for neither: a program started through
// the loader is not the loader). The path comes first: a process's first
// look into /proc/self costs it some 50 us, a good part of a short run.
int openExecutable() {
  const auto* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  for (const char* path : {started, "/proc/self/exe"}) {
    if (path == nullptr) continue;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && isRunningExecutable(fd)) return fd;
    if (fd >= 0) ::close(fd);
  }
  return -1;
}

// Maps the pages of the table and its strings in one call where the kernel
// can (older kernels: a fault at a time, as before).
void populate(const ElfSymbols& table) {
#ifdef MADV_POPULATE_READ
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto a = reinterpret_cast<std::uintptr_t>(table.symbols);
  const auto b = reinterpret_cast<std::uintptr_t>(table.strings);
  const std::uintptr_t begin = std::min(a, b) / page * page;
  const std::uintptr_t end = std::max(a + table.count * sizeof(ElfW(Sym)), b + table.stringsSize);
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ);
#else
  (void)table;
#endif
}

}  // namespace

ExecutableSymbols readExecutableSymbols() {
  int fd = openExecutable();
  if (fd < 0) return {};
  struct stat st {};
  void* map = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return {};
  // The mapping stays for the whole run: the report reads the table there.
  // The file cannot change under it while the program runs from it.
  ExecutableSymbols result;
  result.table = symbolTableOf(static_cast<const unsigned char*>(map), static_cast<std::size_t>(st.st_size));
  if (result.table.count > 0) populate(result.table);

  std::size_t capacity = 0;
  Demangler demangler;
  for (std::size_t i = 0; i < result.table.count; ++i) {
    const ElfW(Sym)& s = result.table.symbols[i];
    if (!isNamedRoutine(result.table, s)) continue;
    result.hasRoutines = true;
    bool terminated = false;
    const std::string_view name = nameOf(result.table, s, terminated);
    if (!terminated || !needsDemangler(name)) continue;
    if (result.demangledCount == capacity) {
      capacity = capacity == 0 ? 64 : 2 * capacity;
      auto* grown = static_cast<DemangledName*>(std::realloc(result.demangled, capacity * sizeof(DemangledName)));
      if (grown == nullptr) break;  // the rest are shown mangled
      result.demangled = grown;
    }
    DemangledName& entry = result.demangled[result.demangledCount++];
    entry.symbol = i;
    entry.name = ShortName{};
    demangler.plainName(name, entry.name);
  }
  return result;
}

bool executableRoutineAt(const ExecutableSymbols& symbols, std::uintptr_t offset, ShortName& name) {
  const ElfSymbols& table = symbols.table;
  const ElfW(Sym)* best = nullptr;
  std::size_t bestIndex = 0;
  for (std::size_t i = 0; i < table.count; ++i) {
    const ElfW(Sym)& s = table.symbols[i];
    if (!isNamedRoutine(table, s) || s.st_value > offset) continue;
    if (best == nullptr || s.st_value > best->st_value) {
      best = &s;
      bestIndex = i;
    }
  }
  if (best == nullptr) return false;
  // Sizes beyond 32 bits count as 4 GiB less one byte.
  const std::uintptr_t size = std::min<std::uintptr_t>(best->st_size, UINT32_MAX);
  if (offset - best->st_value >= size) return false;

  bool terminated = false;
  const std::string_view raw = nameOf(table, *best, terminated);
  if (terminated && raw.size() >= 3 && raw[0] == '_' && raw[1] == 'Z' && readPlainMangledName(raw, name)) return true;
  for (std::size_t i = 0; terminated && i < symbols.demangledCount; ++i) {
    if (symbols.demangled[i].symbol == bestIndex) {
      name = symbols.demangled[i].name;
      return true;
    }
  }
  name.assign(raw);
  return true;
}

}  // namespace varnel
