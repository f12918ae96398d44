#include "package/package_layout.h"

#include <fcntl.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "frame/log.h"
#include "package/package_constants.h"
#include "platform/file_io.h"

namespace package {

std::string_view EntryNameOf(const FileStruct& entry) {
  return std::string_view(entry.FileName, strnlen(entry.FileName, sizeof entry.FileName));
}
namespace {

// The table is read straight into FileStruct records.
static_assert(std::endian::native == std::endian::little, "package integers are little-endian");

uint32_t kept_sub_image_count = 0;

}  // namespace

uint32_t& KeptSubImageCount() {
  return kept_sub_image_count;
}

FileStructTable ReadFileStructTable(const char* package_path) {
  platform::UniqueFd fd = platform::OpenFile(package_path, O_RDONLY | O_CLOEXEC);
  if (!fd) {
    UPD_REPORT(frame::kModuleUpdate, "Get patifition failed. BinFile:%s\n", package_path);
    return {};
  }
  if (!platform::SeekTo(fd.get(), kSubImageCountOffset)) {
    UPD_REPORT(frame::kModuleUpdate, "lseek image file failed. BinFile:%s\n", package_path);
    return {};
  }
  unsigned char count_bytes[4] = {};
  uint32_t count = 0;
  if (platform::ReadFully(fd.get(), count_bytes, sizeof count_bytes) == static_cast<ssize_t>(sizeof count_bytes)) {
    count = static_cast<uint32_t>(count_bytes[0]) | static_cast<uint32_t>(count_bytes[1]) << 8 |
            static_cast<uint32_t>(count_bytes[2]) << 16 | static_cast<uint32_t>(count_bytes[3]) << 24;
  }
  if (count == 0) {
    UPD_REPORT(frame::kModuleUpdate, "Read image file failed. BinFile:%s\n", package_path);
    return {};
  }
  UPD_REPORT(frame::kModuleUpdate, "sub image count %lu\n", static_cast<unsigned long>(count));

  // 144 x count is formed in 64 bits: on the 32-bit board a large count would
  // otherwise wrap to a small allocation.
  const uint64_t table_bytes = static_cast<uint64_t>(count) * kFileStructSize;
  FileStructTable table;
  if (table_bytes <= PTRDIFF_MAX) {
    table.entries.reset(static_cast<FileStruct*>(std::calloc(count, kFileStructSize)));
  }
  if (!table.entries) {
    UPD_REPORT_LINE(frame::kModuleUpdate, "malloc pstFileStruct failed.");
    return {};
  }
  // A table cut short by the end of the file keeps its missing entries zero (absent).
  if (platform::ReadFully(fd.get(), table.entries.get(), static_cast<std::size_t>(table_bytes)) < 0) {
    UPD_REPORT_LINE(frame::kModuleUpdate, "Read image file failed.");
    return {};
  }
  table.count = count;
  kept_sub_image_count = count;
  return table;
}

int PackageDirOf(const char* package_path, char (&directory)[512]) {
  const char* path = package_path != nullptr ? package_path : "";
  const std::size_t length = std::strlen(path);
  const std::size_t name_length = std::strlen(kPackageFileName);
  // Only the last path component counts, and it must be the package name itself:
  // "/mnt/Program.bin.d/Program.bin" lies in "/mnt/Program.bin.d/", and
  // "/var/pkg/Program.bin.new" has no package directory at all.
  const bool named = length >= name_length && std::strcmp(path + length - name_length, kPackageFileName) == 0 &&
                     (length == name_length || path[length - name_length - 1] == '/');
  if (!named) {
    UPD_REPORT(frame::kModuleUpdate, "update invalid bin file %s (no %s).\n", path, kPackageFileName);
    return -1;
  }
  const std::size_t size = length - name_length;
  if (size >= sizeof directory) {
    UPD_REPORT(frame::kModuleUpdate, "update invalid bin file %s (unexpected size %u, max %u).\n", path,
               static_cast<unsigned>(size), static_cast<unsigned>(sizeof directory - 1));
    return -1;
  }
  std::memset(directory, 0, sizeof directory);
  if (size == 0) {
    directory[0] = '.';
  } else {
    std::memcpy(directory, path, size);
  }
  return 0;
}

}  // namespace package
