#pragma once
// A simulated flash for unit tests of the flash writer and its callers: devices held
// in memory, and the board's flash programs carried out on them the way the board's
// tools do, when the recording fake of the processes runs them successfully:
//   flash_eraseall DEV                      every good block of DEV reads 0xff
//   nandwrite -p|-o DEV -g O -l L -m FILE   L bytes of FILE from O onto DEV from its
//                                           start, bad blocks skipped; programming
//                                           only clears bits (a page written twice
//                                           without an erase holds both writes ANDed)
//   flashcp -g O -l L -o F FILE DEV         the blocks covered erased, then written
//   ubiupdatevol VOL --skip O -s L FILE     the volume holds exactly those bytes
//   dd if=FILE of=DEV bs=1M count=C skip=S iflag=skip_bytes[,count_bytes]
// nandwrite_mboot and mmcwrite move nothing that the fake can see. A source file that
// cannot be read moves nothing either. Files may be held by the fake too (Fill): then
// the programs and the readers see them instead of the file system's.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/flash_devices.h"
#include "platform/mtd.h"

namespace testing_support {

class FakeProcesses;

struct FakeDevice {
  bool mtd = false;  // false: a plain device (MtdFacts fails), grown by writes
  uint8_t type = platform::kMtdNandFlash;
  uint32_t erase_size = 0x20000;
  std::set<uint64_t> bad_blocks;  // offsets
  std::string bytes;
};

class FakeFlash : public platform::FlashDevices {
 public:
  // An erased MTD device of `size` bytes.
  FakeDevice& AddMtd(const std::string& path, uint64_t size, uint32_t erase_size = 0x20000,
                     uint8_t type = platform::kMtdNandFlash);
  // Fills the device from its start with `bytes` (test setup).
  void Fill(const std::string& path, const std::string& bytes);
  const std::string& Bytes(const std::string& path) { return devices[path].bytes; }

  // Runs the data movement of a command that the fake processes ran with status 0.
  void CarryOutArgv(const std::vector<std::string>& argv);
  void CarryOutShell(const std::string& text);
  // Hooks both into `processes`.
  void Attach(FakeProcesses& processes);

  bool MtdFacts(const char* path, platform::MtdDeviceFacts* facts) override;
  bool DeviceSize(const char* path, uint64_t* size) override;
  std::unique_ptr<platform::DeviceReader> OpenForReading(const char* path) override;

  std::map<std::string, FakeDevice> devices;
  // A lying writer: the next `lying_writes` writes exit 0 but land the byte at
  // `lie_at` (counted from the image's first byte) inverted.
  int lying_writes = 0;
  uint64_t lie_at = 0;
  std::vector<std::string> reads;  // devices opened for reading, in order

 private:
  std::string SourceBytes(const std::string& file, uint64_t offset, uint64_t length, bool exact);
  void Erase(FakeDevice& device, uint64_t from, uint64_t to);
  void Program(FakeDevice& device, uint64_t at, const std::string& data, bool skip_bad, bool and_bits);
};

}  // namespace testing_support
