#include "bootenv/boot_env.h"

#include <fcntl.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "facts/board_facts.h"
#include "frame/log.h"
#include "frame/status.h"
#include "platform/file_io.h"
#include "platform/services.h"
#include "versions/version_context.h"

namespace bootenv {
namespace {

using frame::kModuleNvram;

// Local inner versions of the two builds whose environment may need the rewrite.
constexpr const char* kEnvBuildPrefixes[] = {"TKSLV300R003B03", "RKSLV300R001B11"};
// The full length of both prefixes, so a local version with further characters after them still
// matches.
constexpr std::size_t kEnvBuildPrefixLength = 15;
// Boards that never need it.
constexpr const char* kEnvExemptBoards[] = {"KSL-Q410-R16@32-B", "KSL-Q410-R16@64-B"};
// The oldest boot loader revision (its 3rd and 4th characters) that needs nothing.
constexpr const char* kEnvRevisionThreshold = "58";

// Compares the two characters of text at position with pair, as text: a text that
// ends before position compares as empty.
int ComparePair(const char* text, std::size_t position, const char* pair) {
  // The length check is bounded and keeps the comparison from starting behind the terminator. With
  // position 3 and a text of three characters, "" is compared with "22" and the result is
  // negative.
  if (::strnlen(text, position + 2) <= position) return std::strncmp("", pair, 2);
  return std::strncmp(text + position, pair, 2);
}

bool RunsEnvBuild(const char* local_inner_version) {
  for (const char* prefix : kEnvBuildPrefixes) {
    if (std::strncmp(local_inner_version, prefix, kEnvBuildPrefixLength) == 0) return true;
  }
  return false;
}

// Unlike the build prefixes, the whole board name has to match.
bool IsExemptBoard(const char* board_type) {
  for (const char* board : kEnvExemptBoards) {
    if (std::strcmp(board_type, board) == 0) return true;
  }
  return false;
}

// Reads exactly count bytes; false on an error or an early end.
bool ReadAll(int fd, unsigned char* buffer, std::size_t count) {
  return platform::ReadFully(fd, buffer, count) == static_cast<ssize_t>(count);
}

// Borrows the descriptor and the buffer, which UpdateEnvCrc owns and keeps alive during the
// rewrite. The label serves the messages only.
struct EnvCopy {
  const char* label;  // "Env" or "BakEnv"
  int fd;
  unsigned char* buffer;
};

// Erases the copy's first env_size bytes and writes its buffer back with a fresh
// CRC: success, or the failed erase, seek or write result with its words.
frame::Status RewriteCopy(const EnvCopy& copy, std::uint32_t env_size, FLASH_ERASE_INFO_S* erase_info) {
  erase_info->start = 0;
  erase_info->length = env_size;
  int result = platform::Devices().Ioctl(copy.fd, platform::kMemErase, erase_info);
  if (result != 0) {
    return frame::Status::Failure(
        result, frame::Printed("%s Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d\n", copy.label,
                               erase_info->start, erase_info->length, result));
  }
  StampEnvCrc(copy.buffer, env_size);
  if (!platform::SeekTo(copy.fd, 0)) return frame::Status::Failure(-1, "Failed to opt file postion\n");
  const ssize_t written = platform::WriteFully(copy.fd, copy.buffer, env_size);
  if (written != static_cast<ssize_t>(env_size)) {
    return frame::Status::Failure(written != 0 ? static_cast<int>(written) : -1, "Failed to wirte bakenv");
  }
  return {};
}

template <typename T>
std::unique_ptr<T> AllocateOne() {
  try {
    return std::make_unique<T>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The bytes start out uninitialised, so the caller must clear or fill the part it uses. Turning
// the exception into null lets the caller report the failure and return.
std::unique_ptr<unsigned char[]> AllocateBuffer(std::size_t size) {
  try {
    return std::make_unique_for_overwrite<unsigned char[]>(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

// Characters 3 and 4 decide unless they equal "22"; then characters 6 and 7 are compared with
// "15". So "xxx23x01" is at or after the threshold and "xxx22x14" is before it. An empty version
// counts as before.
bool ImageAtOrAfterEnvThreshold(const char* image_pub_version) {
  int major = ComparePair(image_pub_version, 3, "22");
  if (major != 0) return major > 0;
  return ComparePair(image_pub_version, 6, "15") >= 0;
}

std::uint32_t EnvSizeForImage() {
  return ImageAtOrAfterEnvThreshold(versions::TheVersionContext().ImagePubVersion) ? kEnvSizeFromThreshold
                                                                                   : kEnvSizeBeforeThreshold;
}

int CheckEnvUpdate() {
  char revision[facts::kBoardFactSize] = {};
  char board_type[facts::kBoardFactSize] = {};
  facts::ReadUbootRevision(revision);
  facts::ReadBoardType(board_type);

  const versions::VersionContext& context = versions::TheVersionContext();
  if (!RunsEnvBuild(context.LocalInnerVersion)) return kEnvUpdateNotNeeded;
  if (IsExemptBoard(board_type)) return kEnvUpdateNotNeeded;
  if (!ImageAtOrAfterEnvThreshold(context.ImagePubVersion)) {
    UPD_REPORT_LINE(kModuleNvram, "Image need to update env");
    return kEnvUpdateNeeded;
  }
  // A blank or cut revision would compare below the threshold and rewrite both
  // copies for no reason.
  if (std::strlen(revision) >= facts::kRevisionComparedLength && ComparePair(revision, 2, kEnvRevisionThreshold) < 0) {
    UPD_REPORT_LINE(kModuleNvram, "Local need to update env");
    return kEnvUpdateNeeded;
  }
  return kEnvUpdateNotNeeded;
}

// The checksum covers everything behind its own field up to env_size, which must therefore exceed
// kEnvCrcSize. It is stored low byte first whatever the processor's byte order: 0x12345678 begins
// with 78 56.
void StampEnvCrc(unsigned char* env, std::uint32_t env_size) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  crc = ::crc32(crc, env + kEnvCrcSize, env_size - static_cast<std::uint32_t>(kEnvCrcSize));
  for (std::size_t i = 0; i < kEnvCrcSize; ++i) env[i] = static_cast<unsigned char>(crc >> (8 * i));
}

int UpdateEnvCrc() {
  return UpdateEnvCrc(EnvDevices{});
}

int UpdateEnvCrc(const EnvDevices& devices) {
  const std::uint32_t env_size = EnvSizeForImage();

  std::unique_ptr<unsigned char[]> environment = AllocateBuffer(kEnvBufferSize);
  if (!environment) {
    UPD_REPORT_LINE(kModuleNvram, "malloc environment failed.");
    return -1;
  }
  std::unique_ptr<unsigned char[]> environment_bak = AllocateBuffer(kEnvBufferSize);
  if (!environment_bak) {
    UPD_REPORT_LINE(kModuleNvram, "malloc environment_bak failed.");
    return -1;
  }
  std::unique_ptr<FLASH_ERASE_INFO_S> erase_info = AllocateOne<FLASH_ERASE_INFO_S>();
  if (!erase_info) {
    UPD_REPORT_LINE(kModuleNvram, "malloc FLASH_ERASE_INFO_S failed.");
    return -1;
  }
  std::memset(environment.get(), 0, env_size);
  std::memset(environment_bak.get(), 0, env_size);

  platform::UniqueFd env_fd = platform::OpenFile(devices.environment, O_RDWR | O_SYNC);
  if (!env_fd) {
    UPD_REPORT_LINE(kModuleNvram, "Failed to open %s", devices.environment);
    return -1;
  }
  // A backup device that does not open shows up as the failing read below.
  platform::UniqueFd bak_fd = platform::OpenFile(devices.backup, O_RDWR | O_SYNC);

  platform::SeekTo(env_fd.get(), 0);
  if (!ReadAll(env_fd.get(), environment.get(), env_size)) {
    UPD_REPORT_LINE(kModuleNvram, "Env Failed to read flash");
    return -1;
  }
  platform::SeekTo(bak_fd.get(), 0);
  if (!ReadAll(bak_fd.get(), environment_bak.get(), env_size)) {
    UPD_REPORT_LINE(kModuleNvram, "BakEnv Failed to read flash");
    return -1;
  }
  for (int fd : {env_fd.get(), bak_fd.get()}) {
    if (!platform::SeekTo(fd, 0)) {
      UPD_REPORT_LINE(kModuleNvram, "Failed to opt file postion");
      return -1;
    }
  }

  // One copy is finished before the other is touched: a power cut at any point
  // leaves at least one copy with a valid CRC for the boot loader to fall back on.
  const EnvCopy copies[] = {{"Env", env_fd.get(), environment.get()}, {"BakEnv", bak_fd.get(), environment_bak.get()}};
  for (const EnvCopy& copy : copies) {
    if (frame::Status rewritten = RewriteCopy(copy, env_size, erase_info.get()); !rewritten.ok()) {
      return frame::ReportFailure(kModuleNvram, __LINE__, rewritten);
    }
  }
  return 0;
}

// Text too long for its field is cut to fit and still terminated; the caller is not told.
NvramSetRecord MakeNvramSetRecord(const char* name, const char* value) {
  NvramSetRecord record;
  std::snprintf(record.name, sizeof record.name, "%s", name);
  std::snprintf(record.value, sizeof record.value, "%s", value);
  return record;
}

int SetEnvToFlash(NvramSetRecord* record) {
  return SetEnvToFlashAt(kNvramDevice, record);
}

int SetEnvToFlashAt(const char* nvram_device, NvramSetRecord* record) {
  platform::UniqueFd fd = platform::OpenFile(nvram_device, O_RDWR);
  if (!fd) {
    UPD_REPORT(kModuleNvram, "open %s\n", nvram_device);
    return -1;
  }
  if (platform::Devices().Ioctl(fd.get(), kNvramSetRequest, record) == 0) return 0;
  const char* error_text = std::strerror(errno);
  UPD_REPORT(kModuleNvram, "Failed to set nvram value(%.*s) of %.*s, errno(%s)\n",
             static_cast<int>(sizeof record->value), record->value, static_cast<int>(sizeof record->name), record->name,
             error_text);
  return -1;
}

}  // namespace bootenv
