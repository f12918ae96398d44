#pragma once
// Plain file access for the layers above: opening, reading and writing whole
// ranges (interrupted and partial transfers retried), positions, status, access
// and the few name operations they need. Every call outside this layer that
// touches a file goes through here.

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "platform/file.h"

namespace platform {

// Opens path with open(2) flags (and mode when O_CREAT is among them); an invalid
// descriptor with errno set when it fails.
UniqueFd OpenFile(const char* path, int flags, mode_t mode = 0);

// Reads up to length bytes from the current position, retrying interrupted and
// partial reads: the count read (short only at the end of the file), or -1 with
// errno set.
ssize_t ReadFully(int fd, void* data, std::size_t length);
// The same at offset, leaving the position alone.
ssize_t ReadFullyAt(int fd, void* data, std::size_t length, uint64_t offset);

// Writes length bytes at the current position, retrying interrupted and partial
// writes: the count written, short only when a write failed (errno set) or wrote
// nothing; -1 when the first write failed.
ssize_t WriteFully(int fd, const void* data, std::size_t length);
// The same at offset, leaving the position alone.
ssize_t WriteFullyAt(int fd, const void* data, std::size_t length, uint64_t offset);

// Moves the position to offset from the start; false with errno set when it fails.
bool SeekTo(int fd, uint64_t offset);

// What a file's status tells about it.
struct FileFacts {
  enum class Kind { kRegular, kDirectory, kCharacterDevice, kBlockDevice, kLink, kOther };
  Kind kind = Kind::kOther;
  uint64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;

  bool regular() const { return kind == Kind::kRegular; }
  // Both names lead to one file.
  bool SameFileAs(const FileFacts& other) const { return device == other.device && inode == other.inode; }
};
// fstat, stat (links followed) and lstat (a link is itself); empty with errno set
// when the call fails.
std::optional<FileFacts> FactsOf(int fd);
std::optional<FileFacts> FactsAt(const char* path);
std::optional<FileFacts> LinkFactsAt(const char* path);

// access(2): the path exists; the caller may use it in mode (R_OK, W_OK, X_OK).
bool PathExists(const char* path);
bool PathAccessible(const char* path, int mode);

// unlink, link and rename: 0, or -1 with errno set.
int UnlinkPath(const char* path);
int MakeHardLink(const char* existing, const char* new_name);
int RenamePath(const char* from, const char* to);

// An exclusive advisory lock of the whole file (flock), waiting for it; and its
// release. 0, or -1 with errno set.
int LockExclusive(int fd);
int Unlock(int fd);

// Flushes the stream and commits the file's data to the storage; false when either fails.
bool FlushToStorage(FILE* stream);

// A stream over fd (fdopen). On success the stream owns the descriptor, and fd is
// released; on failure fd keeps it.
UniqueFile StreamOf(UniqueFd* fd, const char* mode);

}  // namespace platform
