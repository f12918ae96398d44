#include "platform/file_io.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {
namespace {

FileFacts FactsFrom(const struct stat& info) {
  FileFacts facts;
  if (S_ISREG(info.st_mode)) {
    facts.kind = FileFacts::Kind::kRegular;
  } else if (S_ISDIR(info.st_mode)) {
    facts.kind = FileFacts::Kind::kDirectory;
  } else if (S_ISCHR(info.st_mode)) {
    facts.kind = FileFacts::Kind::kCharacterDevice;
  } else if (S_ISBLK(info.st_mode)) {
    facts.kind = FileFacts::Kind::kBlockDevice;
  } else if (S_ISLNK(info.st_mode)) {
    facts.kind = FileFacts::Kind::kLink;
  }
  facts.size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
  facts.device = static_cast<uint64_t>(info.st_dev);
  facts.inode = static_cast<uint64_t>(info.st_ino);
  return facts;
}

// The loop behind the four transfers: `step(done)` moves the bytes from done on,
// again after an interruption. A failure ends it with -1, or, when
// `partial_counts` and some bytes moved, with their count.
template <typename Step>
ssize_t TransferLoop(std::size_t length, bool partial_counts, Step step) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = step(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!partial_counts || done == 0) return -1;
      break;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// A read that fails after some bytes is a failed read; a write that fails tells
// how far it got.
constexpr bool kReadPartialCounts = false;
constexpr bool kWritePartialCounts = true;

}  // namespace

UniqueFd OpenFile(const char* path, int flags, mode_t mode) {
  return UniqueFd(::open(path, flags, mode));
}

ssize_t ReadFully(int fd, void* data, std::size_t length) {
  auto* bytes = static_cast<unsigned char*>(data);
  return TransferLoop(length, kReadPartialCounts,
                      [&](std::size_t done) { return ::read(fd, bytes + done, length - done); });
}

ssize_t ReadFullyAt(int fd, void* data, std::size_t length, uint64_t offset) {
  auto* bytes = static_cast<unsigned char*>(data);
  return TransferLoop(length, kReadPartialCounts, [&](std::size_t done) {
    return ::pread(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
  });
}

ssize_t WriteFully(int fd, const void* data, std::size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  return TransferLoop(length, kWritePartialCounts,
                      [&](std::size_t done) { return ::write(fd, bytes + done, length - done); });
}

ssize_t WriteFullyAt(int fd, const void* data, std::size_t length, uint64_t offset) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  return TransferLoop(length, kWritePartialCounts, [&](std::size_t done) {
    return ::pwrite(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
  });
}

bool SeekTo(int fd, uint64_t offset) {
  return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

std::optional<FileFacts> FactsOf(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return FactsFrom(info);
}

std::optional<FileFacts> FactsAt(const char* path) {
  struct stat info {};
  if (::stat(path, &info) != 0) return std::nullopt;
  return FactsFrom(info);
}

std::optional<FileFacts> LinkFactsAt(const char* path) {
  struct stat info {};
  if (::lstat(path, &info) != 0) return std::nullopt;
  return FactsFrom(info);
}

bool PathExists(const char* path) {
  return ::access(path, F_OK) == 0;
}

bool PathAccessible(const char* path, int mode) {
  return ::access(path, mode) == 0;
}

int UnlinkPath(const char* path) {
  return ::unlink(path);
}

int MakeHardLink(const char* existing, const char* new_name) {
  return ::link(existing, new_name);
}

int RenamePath(const char* from, const char* to) {
  return std::rename(from, to);
}

int LockExclusive(int fd) {
  return ::flock(fd, LOCK_EX);
}

int Unlock(int fd) {
  return ::flock(fd, LOCK_UN);
}

bool FlushToStorage(FILE* stream) {
  return std::fflush(stream) == 0 && ::fsync(::fileno(stream)) == 0;
}

UniqueFile StreamOf(UniqueFd* fd, const char* mode) {
  if (!*fd) return nullptr;
  UniqueFile stream(::fdopen(fd->get(), mode));
  if (stream) fd->Release();
  return stream;
}

}  // namespace platform
