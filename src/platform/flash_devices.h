#pragma once
// Reading back what the flash writer put on a partition: the facts of an MTD
// device (size, erase block, bad blocks), the size of a block device or UBI
// volume, and reads at an offset. Unit tests install a fake with ScopedFlashDevices.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/services.h"

namespace platform {

struct MtdDeviceFacts {
  std::uint8_t type = 0;  // kMtdNorFlash, kMtdNandFlash, ...
  std::uint64_t size = 0;
  std::uint32_t erase_size = 0;
  // Offsets of the erase blocks the driver reports bad (empty when the driver
  // does not answer bad-block queries, as on NOR).
  std::vector<std::uint64_t> bad_blocks;
};

// An open device or file, read at offsets. Closed when destroyed.
class DeviceReader {
 public:
  virtual ~DeviceReader() = default;
  // Up to `length` bytes at `offset`; the count read (0 at the end), -1 on error.
  virtual long ReadAt(std::uint64_t offset, void* buffer, std::size_t length) = 0;
};

class FlashDevices {
 public:
  virtual ~FlashDevices() = default;
  // MEMGETINFO of the MTD device at path and, when the driver answers them,
  // MEMGETBADBLOCK of each of its erase blocks. false when the device cannot be
  // opened, is no MTD device, or a bad-block query fails.
  virtual bool MtdFacts(const char* path, MtdDeviceFacts* facts) = 0;
  // Bytes of a block device, a UBI volume ("/dev/ubi0_0": its data size) or a
  // plain file. false when unknown.
  virtual bool DeviceSize(const char* path, std::uint64_t* size) = 0;
  // The device or file opened for reading; null when it cannot be opened.
  virtual std::unique_ptr<DeviceReader> OpenForReading(const char* path) = 0;
};

// A plain file opened for reading (the package), outside the replaceable service:
// null when it cannot be opened.
std::unique_ptr<DeviceReader> OpenFileReader(const char* path);

FlashDevices& Flash();
void InstallFlashDevices(FlashDevices* devices);  // nullptr: the real one

using ScopedFlashDevices = ScopedService<FlashDevices, InstallFlashDevices, Flash>;

}  // namespace platform
