// Which files units may share. A file is known by its device and inode, not
// by its name: two links or a symbolic link reach one file under two names.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <initializer_list>

#include "io/unit_table.h"

namespace varnel {

// Takes the file's identity from its status.
void identify(UnitConnection& c, const struct stat& st);

// Ends the run with 98 when `c`, not yet connected, would reach the file of
// a connected unit it may not share it with; nothing has been read or
// written through `c`. Closes `fd` first unless it is a standard stream's.
void refuseSharedFile(const UnitConnection& c, int fd);

// The console unit that already writes the file `c` reaches, or nullptr.
UnitConnection* consoleOnSameFile(const UnitConnection& c);

// Notes the files that these units will reach, before any of them is
// connected, so that a failure that comes first still keeps its diagnostic
// out of them. Reports nothing: a name that cannot be had is simply not noted.
void noteRecordUnitFiles(std::initializer_list<int> units);

// True when a record unit (not a console unit) reaches, or is noted to
// reach, the regular file or block device with this device and inode.
// Async-signal-safe.
bool isRecordUnitFile(std::uint64_t device, std::uint64_t inode);

// Tests only: forget the noted files.
void forgetNotedFiles();

}  // namespace varnel
