#include "package/extraction.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "frame/log.h"
#include "platform/file_io.h"

namespace package {
namespace {

constexpr std::size_t kMarkerClearSize = 16;

}  // namespace

int CopyFileRange(const char* package_path, uint32_t offset, uint32_t length, const char* output_path) {
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kCopyBufferSize]());
  if (!buffer) {
    frame::Console("malloc head memery failed!\n");
    return frame::kResultNoMemory;
  }
  platform::UniqueFd package = platform::OpenFile(package_path, O_RDONLY | O_CLOEXEC);
  if (!package) {
    UPD_REPORT(frame::kModuleUpdate, "Get Binfile: %s failed\n", package_path);
    return frame::kResultOpenFailed;
  }
  if (!platform::SeekTo(package.get(), offset)) {
    UPD_REPORT(frame::kModuleUpdate, "lseek image file failed. BinFile:%s\n", package_path);
    return frame::kResultSeekFailed;
  }
  // The outputs ("/tmp/busybox", "/tmp/custom.zip") lie in a folder that others may
  // write to: a link there is replaced by the new file, never written through.
  platform::UniqueFd output(platform::OpenCreatedFile(output_path, O_TRUNC | O_RDWR, kUnpackedFileMode));
  if (!output) {
    UPD_REPORT(frame::kModuleUpdate, "open pszUnpackFileName file:%s. fail\n", output_path);
    return frame::kResultOpenFailed;
  }
  // Each round reads a whole buffer and writes what still belongs to the range;
  // once the bytes read reach the rest of the range the copy stops, without a
  // further read.
  std::size_t remaining = length;
  for (;;) {
    ssize_t n = platform::ReadFully(package.get(), buffer.get(), kCopyBufferSize);
    if (n < 0) {
      UPD_REPORT(frame::kModuleUpdate, "read bin file fail\n");
      return frame::kResultReadFailed;
    }
    if (n == 0) break;
    const std::size_t got = static_cast<std::size_t>(n);
    const std::size_t wanted = std::min(got, remaining);
    if (platform::WriteFully(output.get(), buffer.get(), wanted) != static_cast<ssize_t>(wanted)) {
      UPD_REPORT(frame::kModuleUpdate, "write new file fail\n");
      return frame::kResultWriteFailed;
    }
    if (got >= remaining) break;
    remaining -= got;
  }
  return 0;
}

int ExtractUpdateTool(const FileStruct& entry, const char* package_path, const char* destination) {
  UPD_LOG(frame::kModuleUpdate, "replace update ......\n");
  char name[kFileNameSize + 1] = {};
  std::memcpy(name, entry.FileName, kFileNameSize);
  UPD_LOG(frame::kModuleUpdate, "read FileName:%s, FileLength:%d, FileOffset: %d, pszBinFile: %s\n",
          frame::ShownText(name, sizeof name).c_str(), static_cast<int>(entry.FileLength),
          static_cast<int>(entry.FileOffset), package_path);
  int result = CopyFileRange(package_path, entry.FileOffset, entry.FileLength, destination);
  if (result != 0) UPD_LOG(frame::kModuleUpdate, "unpack update to %s failed.\n", destination);
  return result;
}

int ClearEncryptionMarker(const char* package_path) {
  platform::UniqueFd fd = platform::OpenFile(package_path, O_RDWR | O_CLOEXEC);
  if (!fd || !platform::SeekTo(fd.get(), kHeadTextOffset)) return -1;
  char text[kHeadTextSize + 1] = {};
  if (platform::ReadFully(fd.get(), text, kHeadTextSize) < 0) return -1;
  const char* last = std::strrchr(text, '$');
  if (last == nullptr) return -1;
  const char* before_last = nullptr;
  for (const char* p = text; p < last; ++p) {
    if (*p == '$') before_last = p;
  }
  if (before_last == nullptr) return -1;
  const std::size_t start = static_cast<std::size_t>(before_last - text) + 1;
  // The write stays inside the head text: a long text must not lose the start of
  // the compatible-board list that follows it.
  const std::size_t count = std::min(kMarkerClearSize, kHeadTextSize - start);
  const unsigned char zeros[kMarkerClearSize] = {};
  if (!platform::SeekTo(fd.get(), kHeadTextOffset + start)) return -1;
  if (platform::WriteFully(fd.get(), zeros, count) != static_cast<ssize_t>(count)) return -1;
  return 0;
}

}  // namespace package
