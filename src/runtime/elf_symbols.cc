#include "runtime/elf_symbols.h"

#include <fcntl.h>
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

RoutineTable readExecutableRoutines() {
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  void* map = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return {};
  const auto size = static_cast<std::size_t>(st.st_size);

  const ElfSymbols table = symbolTableOf(static_cast<const unsigned char*>(map), size);
  std::size_t count = 0;
  for (std::size_t i = 0; i < table.count; ++i)
    if (isRoutine(table.symbols[i]) && table.symbols[i].st_name < table.stringsSize) ++count;
  auto* found = static_cast<Candidate*>(std::malloc((count > 0 ? count : 1) * sizeof(Candidate)));
  if (found == nullptr) {
    ::munmap(map, size);
    return {};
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

  RoutineTable routines{new Routine[unique], unique};
  Demangler demangler;
  for (std::size_t i = 0; i < unique; ++i) {
    const char* raw = table.strings + found[i].name;
    const std::size_t limit = table.stringsSize - found[i].name;
    const std::string_view name(raw, ::strnlen(raw, limit));
    routines.routines[i].start = found[i].start;
    routines.routines[i].size = static_cast<std::uint32_t>(std::min<std::uintptr_t>(found[i].size, UINT32_MAX));
    if (name.size() < limit) {
      demangler.plainName(name, routines.routines[i].name);
    } else {
      routines.routines[i].name.assign(name);
    }
  }
  std::free(found);
  ::munmap(map, size);
  return routines;
}

const Routine* routineAt(const RoutineTable& table, std::uintptr_t offset) {
  // The last routine that starts at or before the offset.
  std::size_t low = 0;
  std::size_t high = table.count;
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (table.routines[mid].start <= offset) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low > 0 && offset - table.routines[low - 1].start < table.routines[low - 1].size) return &table.routines[low - 1];
  return nullptr;
}

}  // namespace varnel
