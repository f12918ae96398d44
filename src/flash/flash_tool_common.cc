#include "flash/flash_tool_common.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "platform/file_io.h"
#include "platform/services.h"

namespace flash {

void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string words = frame::PrintedV(format, args);
  va_end(args);
  throw ToolFailure{frame::Status::Failure(kToolFailureStatus, std::move(words))};
}

int RunFlashTool(int (*body)(int argc, char* argv[]), int argc, char* argv[]) {
  try {
    return body(argc, argv);
  } catch (const ToolFailure& failure) {
    std::fputs(failure.status.words().c_str(), stderr);
    std::fflush(stderr);
    std::fflush(nullptr);
    return failure.status.code();
  }
}

platform::UniqueFd OpenOrFail(const char* path, int flags) {
  if (path == nullptr) Fail("update: can't open '%s' (error %s)\n", "(null)", std::strerror(EFAULT));
  platform::UniqueFd fd = platform::OpenFile(path, flags);
  if (!fd) Fail("update: can't open '%s' (error %s)\n", path, std::strerror(errno));
  return fd;
}

void SeekOrFail(int fd, std::uint32_t offset) {
  if (!platform::SeekTo(fd, offset)) {
    Fail("update: lseek(%lu) (error %s)\n", static_cast<unsigned long>(offset), std::strerror(errno));
  }
}

void ReadExactOrFail(int fd, void* buffer, std::size_t count) {
  if (platform::ReadFully(fd, buffer, count) != static_cast<ssize_t>(count)) Fail("update: short read\n");
}

std::uint32_t EraseSizeOrFail(std::uint32_t erase_size, const char* device) {
  if (erase_size == 0) Fail("update: %s has an erase size of 0\n", device);
  return erase_size;
}

std::unique_ptr<unsigned char[]> AllocateOrFail(std::size_t size) {
  try {
    return std::make_unique_for_overwrite<unsigned char[]>(size);
  } catch (const std::bad_alloc&) {
    Fail("update: out-of-memory\n");
  }
}

int IoctlOrFail(int fd, unsigned long request, void* argument) {
  int result = platform::Devices().Ioctl(fd, request, argument);
  if (result < 0) Fail("update: ioctl %#x failed (error %s)\n", static_cast<unsigned>(request), std::strerror(errno));
  return result;
}

ssize_t WriteAll(int fd, const void* buffer, std::size_t count) {
  return platform::WriteFully(fd, buffer, count);
}

void PrintProgress(const char* label, std::uint32_t current, std::uint32_t total) {
  // Integer division rounds down: 3 of 8 gives 300 / 8 = 37.
  std::uint32_t percent = total == 0 ? current * 100U : current * 100U / total;
  std::printf("\r%s: %lu/%lu (%u%%) ", label, static_cast<unsigned long>(current), static_cast<unsigned long>(total),
              percent);
  std::fflush(nullptr);
}

}  // namespace flash
