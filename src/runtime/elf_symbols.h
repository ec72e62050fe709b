// The symbols of ELF images, for the traceback's routine names: the full
// symbol table of the executable's file, mapped before the run, and the
// dynamic symbols of each loaded image, both read in place when a frame is
// named.
#pragma once

#include <elf.h>
#include <link.h>

#include <cstddef>
#include <cstdint>

#include "runtime/routine_names.h"

namespace varnel {

struct ElfSymbols {
  const ElfW(Sym)* symbols = nullptr;
  std::size_t count = 0;
  const char* strings = nullptr;
  std::size_t stringsSize = 0;  // 0 when unknown (dynamic symbols)
};

// A defined routine with an address and a size.
bool isRoutine(const ElfW(Sym)& s);

// The dynamic symbols of an image loaded at `bias`, from its dynamic section.
ElfSymbols dynamicSymbolsOf(const ElfW(Dyn)* dynamic, std::uintptr_t bias);

// The routine of `table` that covers `offset` (relative to the image's
// bias), a strong name before a weak alias ("raise" over "gsignal"); nullptr
// for none. A linear pass in place: async-signal-safe.
const ElfW(Sym)* routineCovering(const ElfSymbols& table, std::uintptr_t offset);

// A routine name that only the demangler can give, made before the run.
struct DemangledName {
  std::size_t symbol;  // index in the executable's symbol table
  ShortName name;
};

// The symbol table of the running executable's file (/proc/self/exe),
// mapped once and read in place when a frame is named. Before the run only
// the few names of the run's own routines that need the demangler are
// made; the rest of the table stays as it is in the file.
struct ExecutableSymbols {
  ElfSymbols table;               // .symtab, else .dynsym; empty when the file cannot be read
  bool hasRoutines = false;       // at least one routine with a name in the table
  DemangledName* demangled = nullptr;
  std::size_t demangledCount = 0;
};

// Maps the file and demangles what needs it. Allocates: call before the run.
ExecutableSymbols readExecutableSymbols();

// Names the routine of the executable that covers `offset` (relative to its
// load bias) as the traceback shows it; false for none. The routine is the
// one that starts last at or before the offset, the first of the table's
// aliases at that address. Async-signal-safe: a pass over the mapped table.
bool executableRoutineAt(const ExecutableSymbols& symbols, std::uintptr_t offset, ShortName& name);

}  // namespace varnel
