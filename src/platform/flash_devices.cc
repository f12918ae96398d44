#include "platform/flash_devices.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file.h"
#include "platform/mtd.h"

namespace platform {
namespace {

class FdReader final : public DeviceReader {
 public:
  explicit FdReader(UniqueFd fd) : fd_(std::move(fd)) {}
  long ReadAt(std::uint64_t offset, void* buffer, std::size_t length) override {
    for (;;) {
      ssize_t got = ::pread(fd_.get(), buffer, length, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      return static_cast<long>(got);
    }
  }

 private:
  UniqueFd fd_;
};

// The data size of a UBI volume from sysfs ("/dev/ubi0_0" -> ubi0_0/data_bytes).
bool UbiVolumeSize(const char* path, std::uint64_t* size) {
  const char* name = std::strrchr(path, '/');
  name = name == nullptr ? path : name + 1;
  const std::string sys = std::string("/sys/class/ubi/") + name + "/data_bytes";
  UniqueFile file(std::fopen(sys.c_str(), "re"));
  if (!file) return false;
  unsigned long long bytes = 0;
  if (std::fscanf(file.get(), "%llu", &bytes) != 1) return false;
  *size = bytes;
  return true;
}

class RealFlashDevices final : public FlashDevices {
 public:
  bool MtdFacts(const char* path, MtdDeviceFacts* facts) override {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    MtdInfoUser info;
    if (::ioctl(fd.get(), kMemGetInfo, &info) != 0) return false;
    *facts = MtdDeviceFacts{};
    facts->type = info.type;
    facts->size = info.size;
    facts->erase_size = info.erasesize;
    if (info.erasesize == 0) return true;
    for (std::uint64_t offset = 0; offset < info.size; offset += info.erasesize) {
      long long at = static_cast<long long>(offset);
      int bad = ::ioctl(fd.get(), kMemGetBadBlock, &at);
      if (bad < 0 && errno == EOPNOTSUPP) break;  // no bad blocks on this kind of flash
      if (bad < 0) return false;
      if (bad > 0) facts->bad_blocks.push_back(offset);
    }
    return true;
  }

  bool DeviceSize(const char* path, std::uint64_t* size) override {
    struct stat status {};
    if (::stat(path, &status) != 0) return false;
    if (S_ISREG(status.st_mode)) {
      *size = static_cast<std::uint64_t>(status.st_size);
      return true;
    }
    if (S_ISBLK(status.st_mode)) {
      UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
      std::uint64_t bytes = 0;
      if (!fd || ::ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) return false;
      *size = bytes;
      return true;
    }
    if (S_ISCHR(status.st_mode)) {
      if (UbiVolumeSize(path, size)) return true;
      MtdDeviceFacts facts;
      if (!MtdFacts(path, &facts)) return false;
      *size = facts.size;
      return true;
    }
    return false;
  }

  std::unique_ptr<DeviceReader> OpenForReading(const char* path) override {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return nullptr;
    return std::make_unique<FdReader>(std::move(fd));
  }
};

RealFlashDevices real_flash_devices;
FlashDevices* installed_flash_devices = &real_flash_devices;

}  // namespace

std::unique_ptr<DeviceReader> OpenFileReader(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return nullptr;
  return std::make_unique<FdReader>(std::move(fd));
}

FlashDevices& Flash() {
  return *installed_flash_devices;
}

void InstallFlashDevices(FlashDevices* devices) {
  installed_flash_devices = devices != nullptr ? devices : &real_flash_devices;
}

}  // namespace platform
