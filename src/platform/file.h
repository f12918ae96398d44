#pragma once
// Owned descriptors and streams.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

namespace platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

struct PipeCloser {
  void operator()(FILE* pipe) const { ::pclose(pipe); }
};
using UniquePipe = std::unique_ptr<FILE, PipeCloser>;

// Files and folders that the tool makes at fixed paths in a folder that others may
// write to ("/tmp"). Whatever stands at such a path beforehand (a link planted there,
// a file of another user that may still be open for writing, a folder) is never used:
// it is removed, and the new entry is created exclusively, without following links,
// owned by this process. New files get `mode` less the creation mask (077 for the
// update tool, so only root can read them); a file that others must read is given
// its mode explicitly with SetFileMode.

// Removes whatever is at path without following links: a file, a link, or a folder
// with everything in it. 0 when nothing is left there, -1 with errno otherwise. A
// device node (which only the system can make) is never removed: -1 (EEXIST).
int RemoveEntry(const char* path);

// Opens a new file at path, made afresh as said above, with `flags` (O_RDWR or
// O_WRONLY, and more) on top of O_CREAT, O_EXCL, O_NOFOLLOW and O_CLOEXEC. -1 with
// errno when no file of this process could be made there. A device node at the path
// is opened as it is.
int OpenCreatedFile(const char* path, int flags, mode_t mode);

// Makes a new folder at path, afresh, with `mode` less the creation mask. 0, or -1
// with errno.
int MakeFreshFolder(const char* path, mode_t mode);

// A folder at path that only this process's user can have filled: one already
// there (not a link) that belongs to this user and that neither the group nor others
// may write is kept; anything else is replaced by a fresh folder (MakeFreshFolder).
// 0, or -1 with errno.
int EnsurePrivateFolder(const char* path, mode_t mode);

// The mode bits of an open file, exactly (fchmod). 0, or -1 with errno.
int SetFileMode(int fd, mode_t mode);
int SetStreamMode(FILE* stream, mode_t mode);

// True when path itself (not a link) is a regular file of this process's user, with
// a single name, that neither the group nor others may write: a file that nobody but
// this user can have changed or can change. Its status goes to *info when given.
bool PrivateFile(const char* path, struct stat* info = nullptr);

// True when both status records name the same file.
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Sets the process's file creation mask; returns the one before.
mode_t SetCreationMask(mode_t mask);

// The creation mask `mask` for the lifetime of the object, then the one before.
class ScopedCreationMask {
 public:
  explicit ScopedCreationMask(mode_t mask) : previous_(SetCreationMask(mask)) {}
  ~ScopedCreationMask() { SetCreationMask(previous_); }
  ScopedCreationMask(const ScopedCreationMask&) = delete;
  ScopedCreationMask& operator=(const ScopedCreationMask&) = delete;

 private:
  mode_t previous_;
};

// Free bytes for this process on the file system that holds path; -1 when unknown.
long long FreeBytesAt(const char* path);

// A folder of the process's own under a parent folder that others may write to
// (mkdtemp, mode 0700), removed with its content when the object ends.
class PrivateFolder {
 public:
  explicit PrivateFolder(const char* parent = "/tmp");
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  bool valid() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace platform
