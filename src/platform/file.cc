#include "platform/file.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {
namespace {

// Another process may put something back at the path between the removal and the
// exclusive creation; the tool tries a few times and then gives up.
constexpr int kCreationAttempts = 8;

// Device nodes are the system's own (no unprivileged user can make one): never
// removed.
bool DeviceNode(const struct stat& info) {
  return S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode);
}

int RemoveOne(const char* path, const struct stat* info, int type, struct FTW* /*where*/) {
  if (type != FTW_DP && info != nullptr && DeviceNode(*info)) {
    errno = EEXIST;
    return -1;
  }
  const int result = (type == FTW_DP) ? ::rmdir(path) : ::unlink(path);
  return (result == 0 || errno == ENOENT) ? 0 : -1;
}

}  // namespace

int RemoveEntry(const char* path) {
  struct stat info {};
  if (::lstat(path, &info) != 0) return errno == ENOENT ? 0 : -1;
  if (DeviceNode(info)) {
    errno = EEXIST;
    return -1;
  }
  if (!S_ISDIR(info.st_mode)) {
    if (::unlink(path) == 0 || errno == ENOENT) return 0;
    return -1;
  }
  // A folder: its entries first, links removed as links, never followed, and no
  // other file system entered.
  if (::nftw(path, RemoveOne, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0) return -1;
  return 0;
}

int OpenCreatedFile(const char* path, int flags, mode_t mode) {
  // A device node there is the system's own and is opened as it is.
  struct stat info {};
  if (::lstat(path, &info) == 0 && DeviceNode(info)) return ::open(path, flags | O_NOFOLLOW | O_CLOEXEC);
  for (int attempt = 0; attempt < kCreationAttempts; ++attempt) {
    if (RemoveEntry(path) != 0) return -1;
    int fd = ::open(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

int EnsurePrivateFolder(const char* path, mode_t mode) {
  struct stat info {};
  if (::lstat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
      (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    return 0;
  }
  return MakeFreshFolder(path, mode);
}

int MakeFreshFolder(const char* path, mode_t mode) {
  for (int attempt = 0; attempt < kCreationAttempts; ++attempt) {
    if (RemoveEntry(path) != 0) return -1;
    if (::mkdir(path, mode) == 0) {
      // mkdir never follows a link at the path, so what stands there now is the new
      // folder: checked all the same.
      struct stat info {};
      if (::lstat(path, &info) != 0) return -1;
      if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        errno = EPERM;
        return -1;
      }
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

int SetFileMode(int fd, mode_t mode) {
  return ::fchmod(fd, mode);
}

int SetStreamMode(FILE* stream, mode_t mode) {
  return SetFileMode(::fileno(stream), mode);
}

bool PrivateFile(const char* path, struct stat* info) {
  struct stat own {};
  if (info == nullptr) info = &own;
  if (::lstat(path, info) != 0) return false;
  return S_ISREG(info->st_mode) && info->st_uid == ::geteuid() && info->st_nlink == 1 &&
         (info->st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

mode_t SetCreationMask(mode_t mask) {
  return ::umask(mask);
}

long long FreeBytesAt(const char* path) {
  struct statvfs info {};
  if (::statvfs(path, &info) != 0) return -1;
  return static_cast<long long>(info.f_bavail) * static_cast<long long>(info.f_frsize);
}

PrivateFolder::PrivateFolder(const char* parent) {
  std::string pattern = std::string(parent) + "/.update.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
}

PrivateFolder::~PrivateFolder() {
  if (!path_.empty()) RemoveEntry(path_.c_str());
}

}  // namespace platform
