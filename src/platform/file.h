#pragma once
// Owned descriptors and streams.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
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

// Opens a file that the tool creates at a fixed path in a folder that others may
// write to ("/tmp"), never through a link planted there: a symbolic link at the path
// is removed first, and the open refuses a link that appears after that. Anything
// else at the path is opened as it is. `flags` come on top of O_CREAT, O_NOFOLLOW
// and O_CLOEXEC.
inline int OpenCreatedFile(const char* path, int flags, mode_t mode) {
  struct stat info {};
  if (::lstat(path, &info) == 0 && S_ISLNK(info.st_mode)) ::unlink(path);
  return ::open(path, flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
}

}  // namespace platform
