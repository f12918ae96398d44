#pragma once
// Device profiles: the storage kind, supported update types, component slots and
// flash layout of each board of the family. The build selects one profile and one
// layout; CurrentProfile() publishes them.

#include <array>
#include <cstdint>

namespace frame {

// Storage kinds.
inline constexpr int32_t kStorageNor = 1;
inline constexpr int32_t kStorageNand = 2;
inline constexpr int32_t kStorageEmmc = 3;

// Slot numbers read by the update steps.
inline constexpr int kSlotBootLoader = 1;
inline constexpr int kSlotConfig = 3;
inline constexpr int kSlotKernel = 4;
inline constexpr int kSlotProgram = 6;
inline constexpr int kSlotActivex = 8;
inline constexpr int kSlotSlaveBootLoader = 12;
inline constexpr int kSlotSlaveKernel = 13;
inline constexpr int kSlotSlaveProgram = 14;
inline constexpr int kSlotTvConfig = 15;
inline constexpr int kSlotNamedPartition = 18;
inline constexpr int kSlotCount = 19;

// Layout rows read by the update steps.
inline constexpr int kRowBootLoader = 1;
inline constexpr int kRowConfig = 3;
inline constexpr int kRowKernel = 4;
inline constexpr int kRowProgram = 5;
inline constexpr int kRowActivex = 6;
inline constexpr int kRowSlaveBootLoader = 9;
inline constexpr int kRowSlaveKernel = 10;
inline constexpr int kRowSlaveProgram = 11;
inline constexpr int kRowTvConfig = 16;
inline constexpr int kLayoutRows = 29;
inline constexpr int kLayoutRegistrySize = 30;

// Entries found relative to the program's package index.
inline constexpr int kUpdateToolIndexFromProgram = 4;
inline constexpr int kCustomArchiveIndexFromProgram = 6;

struct PartitionSlot {
  int32_t package_index = 0;
  const char* device = nullptr;  // none: matches no target
};

struct FlashPartition {
  char name[16] = {};
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t erase_block = 0;
  uint32_t flag = 0;
};

using FlashLayout = std::array<FlashPartition, kLayoutRows>;

struct DeviceProfile {
  int32_t storage_kind = 0;
  uint32_t supported_types = 0;
  std::array<PartitionSlot, kSlotCount> slots{};
  const FlashLayout* layout = nullptr;

  const PartitionSlot& slot(int n) const { return slots[static_cast<std::size_t>(n)]; }
  const FlashPartition& row(int n) const { return (*layout)[static_cast<std::size_t>(n)]; }
  // True when slot n has a device whose text equals target.
  bool IsSlot(int n, const char* target) const;
};

struct ProfileRow {
  int32_t id;
  DeviceProfile profile;
};

struct LayoutEntry {
  int32_t id;
  const FlashLayout* layout;
};

inline constexpr int kProfileCount = 19;
const std::array<ProfileRow, kProfileCount>& ProfileTable();
const std::array<LayoutEntry, kLayoutRegistrySize>& LayoutRegistry();
// First registered layout with that id, or null.
const FlashLayout* FindLayout(int32_t id);

// Selects the build's profile and layout; 0, or -1 when either is not known.
int SelectDeviceProfile();
// Same with explicit ids (tests of other builds).
int SelectDeviceProfile(int32_t profile_id, int32_t layout_id);
const DeviceProfile& CurrentProfile();

// Full update: the request's types agree with the supported types in every bit of 0xa3.
bool IsFullUpdate(uint32_t update_type);

}  // namespace frame
