#pragma once
// The boot loader environment: its two flash copies and the nvram driver.
//
// The boot loader keeps its environment twice, in "/dev/mtd2" and (the backup) in
// "/dev/mtd7". Each copy is the first E bytes of its device: bytes 0 to 3 hold the
// zlib CRC-32 of bytes 4 to E - 1, little-endian. E is 512 KiB for boot loader
// images before the 22/15 version threshold and 128 KiB from it on. When a boot
// loader update changes E, both CRCs are recomputed over the new size and the
// copies are written back with their contents otherwise unchanged.

#include <cstddef>
#include <cstdint>

#include "platform/mtd.h"

namespace bootenv {

inline constexpr const char* kEnvDevice = "/dev/mtd2";
inline constexpr const char* kBackupEnvDevice = "/dev/mtd7";
inline constexpr const char* kNvramDevice = "/dev/hal_nvram";

inline constexpr std::uint32_t kEnvSizeFromThreshold = 0x20000;    // 128 KiB
inline constexpr std::uint32_t kEnvSizeBeforeThreshold = 0x80000;  // 512 KiB
inline constexpr std::size_t kEnvBufferSize = 0x80000;
inline constexpr std::size_t kEnvCrcSize = 4;

// CheckEnvUpdate answers.
inline constexpr int kEnvUpdateNeeded = 1;
inline constexpr int kEnvUpdateNotNeeded = 0;

// The erase region handed to MEMERASE (the driver's erase_info_user).
using FLASH_ERASE_INFO_S = platform::EraseInfoUser;

// The nvram driver's set request and its record (little-endian driver interface).
inline constexpr unsigned long kNvramSetRequest = 0x00040615UL;
inline constexpr std::size_t kNvramNameSize = 64;
inline constexpr std::size_t kNvramRecordSize = 5184;
struct NvramSetRecord {
  char name[kNvramNameSize] = {};                      // NUL-terminated
  char value[kNvramRecordSize - kNvramNameSize] = {};  // NUL-terminated
};
static_assert(sizeof(NvramSetRecord) == kNvramRecordSize, "nvram set record size");

// The two copies' devices; the product always uses kEnvDevice and kBackupEnvDevice.
struct EnvDevices {
  const char* environment = kEnvDevice;
  const char* backup = kBackupEnvDevice;
};

// True when the image public version is at or after the threshold: its 4th and
// 5th characters compared as text with "22" are greater, or equal with the 7th and
// 8th characters not less than "15".
bool ImageAtOrAfterEnvThreshold(const char* image_pub_version);

// The environment size for the image of this run (TheVersionContext()).
std::uint32_t EnvSizeForImage();

// 1 when the running board's boot environment CRCs must be rewritten for the
// incoming boot loader, 0 otherwise.
int CheckEnvUpdate();

// Recomputes the CRC of both copies over EnvSizeForImage() bytes and writes them
// back, one copy completely before the other, so that at every moment at least
// one copy holds a valid CRC. 0, or -1 or the failed erase, seek or write result.
int UpdateEnvCrc();
int UpdateEnvCrc(const EnvDevices& devices);

// Stores the CRC-32 of bytes 4 to env_size - 1 of env in its bytes 0 to 3.
void StampEnvCrc(unsigned char* env, std::uint32_t env_size);

// A set record for name and value, each cut to fit its field.
NvramSetRecord MakeNvramSetRecord(const char* name, const char* value);

// Sets the named boot environment value through "/dev/hal_nvram": 0 or -1.
int SetEnvToFlash(NvramSetRecord* record);
// The same through another nvram device node.
int SetEnvToFlashAt(const char* nvram_device, NvramSetRecord* record);

}  // namespace bootenv
