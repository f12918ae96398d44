#include "flash/write_plan.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace flash {
namespace {

constexpr const char* kWholeChip = "/dev/mtd0";
constexpr const char* kUbiVolume = "/dev/ubi0_0";

struct SlotRow {
  int slot;
  int row;
};

// The component slots and their rows in the flash layout.
constexpr SlotRow kSlotRows[] = {
    {frame::kSlotBootLoader, frame::kRowBootLoader},   {frame::kSlotConfig, frame::kRowConfig},
    {frame::kSlotKernel, frame::kRowKernel},           {frame::kSlotProgram, frame::kRowProgram},
    {frame::kSlotActivex, frame::kRowActivex},         {frame::kSlotSlaveBootLoader, frame::kRowSlaveBootLoader},
    {frame::kSlotSlaveKernel, frame::kRowSlaveKernel}, {frame::kSlotSlaveProgram, frame::kRowSlaveProgram},
    {frame::kSlotTvConfig, frame::kRowTvConfig},
};

using frame::Printed;

ImageWritePlan Refused(const std::string& reason) {
  ImageWritePlan plan;
  plan.action = WriteAction::kRefused;
  plan.refusal = frame::Status::Failure(frame::kResultFailed, reason + "\n");
  return plan;
}

ImageWritePlan Nothing(WriteAction action, const char* device = "") {
  ImageWritePlan plan;
  plan.action = action;
  plan.device = device;
  return plan;
}

ImageWritePlan Write(std::string device, uint64_t offset, uint32_t length, uint64_t chip_address, ReadBack read_back,
                     const char* writer) {
  ImageWritePlan plan;
  plan.action = WriteAction::kWrite;
  plan.device = std::move(device);
  plan.offset = offset;
  plan.length = length;
  plan.chip_address = chip_address;
  plan.read_back = read_back;
  plan.writer = writer;
  return plan;
}

// [start, start + length) inside [row_offset, row_offset + row_size).
bool InsideRow(uint64_t start, uint64_t length, const ImageWriteRequest& request) {
  return start >= request.row_offset && start + length <= request.row_offset + request.row_size;
}

ImageWritePlan PlanNor(const frame::DeviceProfile& profile, const ImageWriteRequest& request, const LandingSite& site) {
  const bool image = request.source == WriteSource::kPackageImage;
  if (profile.IsSlot(frame::kSlotConfig, request.target)) {
    return image ? Nothing(WriteAction::kClearRuntime) : Nothing(WriteAction::kEraseOnly, request.target);
  }
  const uint32_t length = request.data_length;
  if (length == 0) return Nothing(WriteAction::kNothing);
  if (image || std::strcmp(request.target, kWholeChip) == 0) {
    // Copied onto the whole chip at its chip address, which must lie inside the
    // target's own partition: a table that puts the kernel at the boot loader's
    // place, or an image longer than its partition, would overwrite its neighbour.
    const uint64_t start = request.flash_offset;
    if (!request.row_known) return Refused(Printed("no flash layout partition for %s", request.target));
    if (!InsideRow(start, length, request)) {
      return Refused(Printed("image of %u bytes at 0x%" PRIx64 " does not fit in %s (0x%" PRIx64 " to 0x%" PRIx64 ")",
                             length, start, request.target, request.row_offset, request.row_offset + request.row_size));
    }
    if (site.known && start + length > site.size) {
      return Refused(Printed("image of %u bytes at 0x%" PRIx64 " is beyond the end of %s (0x%" PRIx64 " bytes)", length,
                             start, kWholeChip, site.size));
    }
    return Write(kWholeChip, start, length, start, ReadBack::kStraight, "flashcp");
  }
  // A whole file into the partition's own device, from its start.
  const uint64_t capacity = site.known ? site.size : request.row_size;
  if (length > capacity) {
    return Refused(
        Printed("image of %u bytes does not fit in %s (%" PRIu64 " bytes)", length, request.target, capacity));
  }
  return Write(request.target, 0, length, request.row_offset, ReadBack::kStraight, "flashcp");
}

ImageWritePlan PlanEmmc(const frame::DeviceProfile& profile, const ImageWriteRequest& request,
                        const char* output_device) {
  if (profile.IsSlot(frame::kSlotConfig, request.target)) return Nothing(WriteAction::kClearRuntime);
  const uint32_t length = request.data_length;
  if (length == 0) return Nothing(WriteAction::kNothing);
  // A component larger than its partition would be cut.
  if (length > request.row_size) {
    return Refused(Printed("image of %u bytes does not fit in %s (%u bytes)", length, request.target,
                           static_cast<uint32_t>(request.row_size)));
  }
  const std::string device = output_device != nullptr && output_device[0] != '\0' ? output_device : request.target;
  if (request.source == WriteSource::kWholeFile) {
    const bool dd =
        profile.IsSlot(frame::kSlotProgram, request.target) || profile.IsSlot(frame::kSlotActivex, request.target) ||
        profile.IsSlot(frame::kSlotKernel, request.target) || profile.IsSlot(frame::kSlotBootLoader, request.target);
    if (!dd)
      return Write(device, request.flash_offset, length, request.flash_offset, ReadBack::kOutsideThisSystem,
                   "mmcwrite");
  }
  return Write(device, 0, length, 0, ReadBack::kStraight, "dd");
}

ImageWritePlan PlanNand(const frame::DeviceProfile& profile, const ImageWriteRequest& request, const RootFacts& facts,
                        const LandingSite& site) {
  const bool image = request.source == WriteSource::kPackageImage;
  const char* target = request.target;
  if (profile.IsSlot(frame::kSlotConfig, target)) {
    return image ? Nothing(WriteAction::kClearRuntime) : Nothing(WriteAction::kEraseOnly, target);
  }
  const uint32_t length = request.data_length;
  // An empty component erases nothing: "nandwrite -l 0" would be the whole package.
  if (length == 0) return Nothing(WriteAction::kNothing);

  const bool slot_raw = profile.IsSlot(frame::kSlotProgram, target) || profile.IsSlot(frame::kSlotActivex, target);
  const bool no_root_words = !facts.yaffs2 && !facts.jffs2 && !facts.squashfs && !facts.ext4;
  const bool raw_program = image ? facts.yaffs2 && slot_raw : slot_raw;
  const bool boot_volume =
      image && no_root_words &&
      (profile.IsSlot(frame::kSlotBootLoader, target) || profile.IsSlot(frame::kSlotTvConfig, target));

  if (boot_volume && profile.IsSlot(frame::kSlotTvConfig, target)) {
    const uint64_t capacity = site.volume_size != 0 ? site.volume_size : request.row_size;
    if (length > capacity) {
      return Refused(Printed("image of %u bytes does not fit in %s (%" PRIu64 " bytes)", length, kUbiVolume, capacity));
    }
    return Write(kUbiVolume, 0, length, 0, ReadBack::kStraight, "ubiupdatevol");
  }
  // The partition is erased and written from its start, bad blocks skipped.
  const uint64_t capacity = site.known ? GoodBytes(site.size, site.erase_size, site.bad_blocks) : request.row_size;
  if (length > capacity) {
    if (site.known && !site.bad_blocks.empty()) {
      return Refused(Printed("image of %u bytes does not fit in %s (%" PRIu64 " bytes in its good blocks, %zu bad)",
                             length, target, capacity, site.bad_blocks.size()));
    }
    return Refused(Printed("image of %u bytes does not fit in %s (%" PRIu64 " bytes)", length, target, capacity));
  }
  if (boot_volume) return Write(target, 0, length, 0, ReadBack::kOutsideThisSystem, "nandwrite_mboot");
  if (raw_program) return Write(target, 0, length, 0, ReadBack::kOutsideThisSystem, "nandwrite");
  return Write(target, 0, length, 0, ReadBack::kSkippingBadBlocks, "nandwrite");
}

}  // namespace

std::string ImageWritePlan::reason() const {
  const std::string& words = refusal.words();
  return words.ends_with('\n') ? words.substr(0, words.size() - 1) : words;
}

ImageWriteRequest WriteRequestOf(const frame::DeviceProfile& profile, WriteSource source, const char* target,
                                 int32_t partition_size, int32_t kind, uint32_t data_offset, uint32_t data_length,
                                 uint32_t flash_offset) {
  ImageWriteRequest request;
  request.source = source;
  request.target = target;
  request.kind = kind;
  request.data_offset = data_offset;
  request.data_length = data_length;
  request.flash_offset = flash_offset;
  request.row_size = static_cast<uint32_t>(partition_size);
  const int row = LayoutRowOfSlot(SlotOfTarget(profile, target));
  if (row >= 0 && profile.layout != nullptr) {
    request.row_offset = profile.row(row).offset;
    request.row_known = true;
  } else if (source == WriteSource::kWholeFile) {
    // The debug loader passes its row's offset and size.
    request.row_offset = flash_offset;
    request.row_known = true;
  }
  return request;
}

int LayoutRowOfSlot(int slot) {
  for (const SlotRow& entry : kSlotRows) {
    if (entry.slot == slot) return entry.row;
  }
  return -1;
}

int SlotOfTarget(const frame::DeviceProfile& profile, const char* target) {
  for (const SlotRow& entry : kSlotRows) {
    if (profile.IsSlot(entry.slot, target)) return entry.slot;
  }
  return -1;
}

uint64_t GoodBytes(uint64_t size, uint32_t erase_size, const std::vector<uint64_t>& bad_blocks) {
  if (erase_size == 0) return size;
  uint64_t bad = 0;
  for (uint64_t offset : bad_blocks) {
    if (offset < size) bad += std::min<uint64_t>(erase_size, size - offset);
  }
  return size - std::min(bad, size);
}

ImageWritePlan PlanImageWrite(const frame::DeviceProfile& profile, const ImageWriteRequest& request,
                              const RootFacts& facts, const LandingSite& site, const char* output_device) {
  if (request.kind == frame::kStorageNor) return PlanNor(profile, request, site);
  if (request.kind == frame::kStorageEmmc) return PlanEmmc(profile, request, output_device);
  return PlanNand(profile, request, facts, site);
}

}  // namespace flash
