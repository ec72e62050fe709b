// The symbols of ELF images, for the traceback's routine names: the full
// symbol table of the executable's file, read once before the run, and the
// dynamic symbols of each loaded image, read in place in its mapping.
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

struct Routine {
  std::uintptr_t start;  // relative to the executable's load bias
  std::uint32_t size;
  ShortName name;
};

struct RoutineTable {
  Routine* routines = nullptr;  // sorted by start, one per address
  std::size_t count = 0;
};

// The routines of the running executable's file (/proc/self/exe), named as
// the traceback shows them. Allocates and demangles: call before the run.
// Empty when the file cannot be read.
RoutineTable readExecutableRoutines();

// The routine of `table` that covers `offset`, or nullptr. Async-signal-safe.
const Routine* routineAt(const RoutineTable& table, std::uintptr_t offset);

}  // namespace varnel
