#include "flash/flash_eraseall_tool.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "flash/flash_tool_common.h"
#include "platform/file_io.h"
#include "platform/mtd.h"
#include "platform/services.h"

namespace flash {
namespace {

void PrintEraseProgress(std::uint32_t erase_size, std::uint32_t offset, std::uint32_t device_size) {
  // The product is taken in 64 bits so that large devices show right percentages.
  std::uint64_t scaled = static_cast<std::uint64_t>(offset) * 100U;
  // With 128 MiB and offset 64 MiB, 6710886400 / 134217728 gives 50. A zero size skips the
  // division.
  auto percent = static_cast<unsigned>(device_size == 0 ? scaled : scaled / device_size);
  std::printf("\rErasing %u Kibyte @ %x - %2u%% complete.", erase_size / 1024U, offset, percent);
  std::fflush(nullptr);
}

// Asks the driver whether the block at `offset` is bad. Clears `check_bad_blocks`
// when the driver cannot answer; a NAND device is then refused.
bool IsBadBlock(int device, std::uint32_t offset, bool nand, bool& check_bad_blocks) {
  // The driver request takes a pointer to a 64-bit offset.
  std::int64_t position = offset;
  int result = platform::Devices().Ioctl(device, platform::kMemGetBadBlock, &position);
  if (result > 0) return true;
  if (result < 0) {
    if (errno != EOPNOTSUPP) Fail("update: MEMGETBADBLOCK error (error %s)\n", std::strerror(errno));
    check_bad_blocks = false;
    if (nand) Fail("update: bad block check not available\n");
  }
  return false;
}

int EraseAll(int /*argc*/, char* argv[]) {
  const char* device_name = argv[1];
  platform::UniqueFd device = OpenOrFail(device_name, O_RDWR);

  const auto facts = platform::FactsOf(device.get());
  if (!facts || facts->kind != platform::FileFacts::Kind::kCharacterDevice) {
    Fail("update: %s: not a char device\n", device_name);
  }

  platform::MtdInfoUser info;
  IoctlOrFail(device.get(), platform::kMemGetInfo, &info);
  EraseSizeOrFail(info.erasesize, device_name);

  bool check_bad_blocks = true;
  const bool nand = info.type == platform::kMtdNandFlash;

  for (std::uint32_t offset = 0; offset < info.size; offset += info.erasesize) {
    if (check_bad_blocks && IsBadBlock(device.get(), offset, nand, check_bad_blocks)) {
      std::printf("update: \nSkipping bad block at 0x%08x\n", offset);
      std::fflush(stdout);
      continue;
    }
    PrintEraseProgress(info.erasesize, offset, info.size);
    platform::EraseInfoUser region;
    region.start = offset;
    region.length = info.erasesize;
    IoctlOrFail(device.get(), platform::kMemErase, &region);
  }
  PrintEraseProgress(info.erasesize, info.size, info.size);
  std::printf("\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int FlashEraseallTool(int argc, char* argv[]) {
  return RunFlashTool(EraseAll, argc, argv);
}

}  // namespace flash
