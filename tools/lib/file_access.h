// File access for the varnel-tool commands: positioned reads, in-place edits
// under the lock a varnel run takes, and new files that appear whole or not
// at all. Every descriptor opened here lies above the standard streams, so
// that a command started with one of them closed never writes a message
// into a file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnel::toolkit {

// Up to n bytes at `offset` of the open file; fewer only at the end of the
// file. Throws DataError naming `path` and the offset of a failed read.
std::size_t readFileAt(int fd, const std::string& path, std::int64_t offset, void* out, std::size_t n);

// Throws DataError naming the file (and the offset of a failed read).
struct ReadOnlyFile {
  explicit ReadOnlyFile(const std::string& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Up to n bytes at `offset`; fewer only at the end of the file.
  std::size_t readAt(std::int64_t offset, void* out, std::size_t n) const;

  std::string path;
  int fd = -1;
  std::int64_t size = 0;
  bool regular = false;
};

// Sequential reads through a large buffer, for whole-file passes, on a
// descriptor the caller keeps open (a ReadOnlyFile's, or a LockedFile's so
// that the pass runs under its lock).
struct BlockReader {
  BlockReader(int fd, std::string path, std::int64_t size, std::size_t blockBytes = std::size_t{8} << 20);
  BlockReader(const ReadOnlyFile& file, std::size_t blockBytes = std::size_t{8} << 20)
      : BlockReader(file.fd, file.path, file.size, blockBytes) {}

  // The bytes [offset, offset + n) when the file holds them all, else the
  // shorter rest; valid until the next call. Cheap while the offsets move
  // forward through the block.
  std::string_view at(std::int64_t offset, std::size_t n);

  int fd;
  std::string path;
  std::int64_t size;
  std::string block;
  std::int64_t blockStart = 0;
  std::size_t blockLength = 0;
};

// A regular file opened for reading and writing and held under the lock that
// a varnel run takes on its control and line files: a write lock on bytes 1
// to 4, taken without waiting. While it is held a run that connects the file
// fails (another process has the file locked) instead of reading it; once it
// is released a run reads what was written. The lock belongs to this open
// file description (F_OFD_SETLK): it lives until this descriptor is closed,
// whatever other descriptor of the file the process opens and closes, and
// it conflicts with the same lock of any other open of the file, in this
// process too, and with the process-owned locks of older programs.
//
// The lock is only kept once the name still reaches the locked file: one
// replaced by a rename (or removed) between the open and the lock is
// closed and the name opened again, a few times, before that counts as
// the lock conflict it is.
//
// A missing file leaves fd at -1 (missing()). Throws DataError when the file
// cannot be opened for writing, is no regular file, or a run (or any other
// process) holds a conflicting lock: then nothing has been changed.
struct LockedFile {
  explicit LockedFile(const std::string& path);
  ~LockedFile();
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  bool missing() const { return fd < 0; }
  // One write of all n bytes at `offset`, then flushed to disk (fsync)
  // before it returns. A write that would end beyond the file size limit is
  // refused before it starts; a failed write that was to lengthen the file
  // cuts it back to its old size; a failed flush throws as well.
  void writeAt(std::int64_t offset, const void* data, std::size_t n);
  // Cuts the file to `bytes`, then flushes it to disk (fsync) before it
  // returns; a failed flush throws.
  void cutTo(std::int64_t bytes);
  // The file with n bytes at `offset` in place of its own (what writeAt
  // leaves) as a new file in its directory, flushed, renamed over the name
  // (over the last target of a symbolic link chain) and the directory
  // flushed, all under this lock, which stays on the old file until the
  // object goes: a crash leaves the old file or the new one, never a mix.
  // The new file takes the old one's permission bits, owner and group.
  // False, with nothing changed, where a new file cannot stand for the old
  // one: other hard links, owner, group or bits it cannot be given, an
  // access control list on either of them, or a directory or file system
  // that refuses it (EACCES, EPERM, EROFS, EDQUOT, ENOSPC, EFBIG, a busy
  // name); writeAt is then the way. Throws DataError otherwise, with
  // nothing changed unless the text says so.
  bool replaceEdited(std::int64_t offset, const void* data, std::size_t n);

  std::string path;
  int fd = -1;
  std::int64_t size = 0;
  // The file's identity, to tell two names of one file apart.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// A new file written under a hidden temporary name in the target's directory
// and then moved onto the target in one rename, so that a reader sees either
// the old file or the whole new one; a reader that has the old file open
// keeps reading it. The temporary file is removed when the object is
// destroyed before commit() (a failure) and when any signal whose default
// action ends the program arrives (a handler removes it and lets the signal
// end the program as it would have; a signal ignored at start stays
// ignored). SIGXFSZ is ignored from then on, so that a write beyond the file
// size limit fails (EFBIG) and takes the error path instead.
//
// A symbolic link is followed: its target is replaced. The new file takes
// the permission bits (and, for root, the owner) of the file it replaces,
// or `modeOfNewFile` less the umask. Throws DataError.
//
// Likeness::Exactly asks for the old file's bits, owner and group or no new
// file at all: where they cannot be given, where either file has an access
// control list (the old one's, or one the directory gives new files), or
// where the directory refuses the temporary file (EACCES, EPERM, EROFS,
// EDQUOT, ENOSPC), nothing is left and refused() tells.
struct PendingFile {
  enum class Likeness { AsFarAsAllowed, Exactly };
  PendingFile(const std::string& target, mode_t modeOfNewFile, Likeness likeness = Likeness::AsFarAsAllowed);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  void write(const void* data, std::size_t n);
  void setSize(std::int64_t size);  // cut, or extend with zero bytes

  enum class Placement { Replace, OnlyIfAbsent };
  // Flushes the file to disk, moves it onto the target and flushes the
  // directory, in that order, so that a crash leaves the old file or the
  // whole new one. OnlyIfAbsent returns false (and removes the temporary
  // file) when the target exists. A failed flush throws, also the one of the
  // directory after the file is in place.
  bool commit(Placement placement);
  // Closes and removes the temporary file (the destructor does this too).
  void discard();

  std::string target;  // after following a symbolic link
  std::string path;    // the temporary file, empty once committed or removed
  int fd = -1;
  int slot = -1;  // its entry in the list the signal handler removes
  bool targetExisted = false;
  int refusal = 0;  // Likeness::Exactly: why no temporary file was made
  bool refused() const { return refusal != 0; }
};

// Removes the file and flushes its directory to disk; a missing file is no
// error. Throws DataError.
void removeFile(const std::string& path);

}  // namespace varnel::toolkit
