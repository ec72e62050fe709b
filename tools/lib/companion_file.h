// File access for the companion commands: positioned reads of a file opened
// read-only, and whole-file replacement that a crash cannot leave half done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnel::toolkit {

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

// Sequential reads through a large buffer, for whole-file passes.
struct BlockReader {
  BlockReader(const ReadOnlyFile& file, std::size_t blockBytes = std::size_t{8} << 20);

  // The bytes [offset, offset + n) when the file holds them all, else the
  // shorter rest; valid until the next call. Cheap while the offsets move
  // forward through the block.
  std::string_view at(std::int64_t offset, std::size_t n);

  const ReadOnlyFile& file;
  std::string block;
  std::int64_t blockStart = 0;
  std::size_t blockLength = 0;
};

// Replaces `path` by `bytes`: a temporary file in the same directory is
// written, flushed to disk and renamed over it, so readers see either the old
// or the new content. A symbolic link is followed (its target is replaced).
// The new file keeps the permission bits of the old one (0666 less the umask
// when there was none) and, where allowed, its owner. Throws DataError.
void replaceFile(const std::string& path, std::string_view bytes);

// Throws DataError when another process holds an fcntl lock on the file
// that would conflict with writing it (a varnel run holds one on its
// control file and line file); no test when the file does not exist.
void refuseIfLocked(const std::string& path);

}  // namespace varnel::toolkit
