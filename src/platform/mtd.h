#pragma once
// The memory technology device driver's user interface: the information block and
// the request numbers this tool sends to "/dev/mtdN" nodes.

#include <cstddef>
#include <cstdint>

namespace platform {

// The driver's mtd_info_user, 32 bytes on every ABI this tool is built for.
struct MtdInfoUser {
  std::uint8_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t size = 0;       // whole device, bytes
  std::uint32_t erasesize = 0;  // erase block, bytes
  std::uint32_t writesize = 0;  // page, bytes
  std::uint32_t oobsize = 0;    // out-of-band bytes per page
  std::uint64_t padding = 0;
};
static_assert(sizeof(MtdInfoUser) == 32, "mtd_info_user is 32 bytes");
static_assert(offsetof(MtdInfoUser, flags) == 4 && offsetof(MtdInfoUser, size) == 8 &&
                  offsetof(MtdInfoUser, erasesize) == 12 && offsetof(MtdInfoUser, writesize) == 16 &&
                  offsetof(MtdInfoUser, oobsize) == 20 && offsetof(MtdInfoUser, padding) == 24,
              "mtd_info_user field offsets");

// The driver's erase_info_user: a byte range for erase, lock and unlock requests.
struct EraseInfoUser {
  std::uint32_t start = 0;
  std::uint32_t length = 0;
};
static_assert(sizeof(EraseInfoUser) == 8, "erase_info_user is 8 bytes");

// MTD device types (MtdInfoUser::type).
inline constexpr std::uint8_t kMtdNorFlash = 3;
inline constexpr std::uint8_t kMtdNandFlash = 4;

inline constexpr unsigned long kMemGetInfo = 0x80204D01UL;      // read MtdInfoUser
inline constexpr unsigned long kMemErase = 0x40084D02UL;        // EraseInfoUser
inline constexpr unsigned long kMemUnlock = 0x40084D06UL;       // EraseInfoUser
inline constexpr unsigned long kMemGetBadBlock = 0x40084D0BUL;  // 64-bit offset, result 1 when bad

}  // namespace platform
