#pragma once
// What one component write does, decided before anything is erased: nothing (an
// empty component), a refusal (the image does not fit where it lands), the
// clearing or erasing of the configuration, or the write of `length` bytes to a
// device at an offset, and how those bytes can be read back. The board's writer
// decides with the facts of its devices; the package tool decides with the sizes
// of a flash layout, so both tell the same story.

#include <cstdint>
#include <string>
#include <vector>

#include "frame/device_profile.h"
#include "frame/status.h"

namespace flash {

// Root file-system words of the kernel command line.
struct RootFacts {
  bool yaffs2 = false;
  bool jffs2 = false;
  bool squashfs = false;
  bool ext4 = false;
};

// Which entry point is writing: a component inside the package, or a whole file
// (the debug-mode loader's fetched images).
enum class WriteSource { kPackageImage, kWholeFile };

struct ImageWriteRequest {
  WriteSource source = WriteSource::kPackageImage;
  const char* target = "";  // the slot's device
  int32_t kind = 0;         // the profile's storage kind
  uint32_t data_offset = 0;
  uint32_t data_length = 0;
  uint32_t flash_offset = 0;  // NOR: the chip address of the image's first byte
  // The target's row of the flash layout. NOR images must lie inside it.
  uint64_t row_offset = 0;
  uint64_t row_size = 0;
  bool row_known = false;
};

// The device that a write lands on, as far as it is known before the write. The
// board asks the device; the package tool knows only the layout's rows, so it
// leaves `known` unset and the row decides.
struct LandingSite {
  bool known = false;
  uint64_t size = 0;                 // bytes of the device written (NOR image writes: the chip)
  uint32_t erase_size = 0;           // NAND: the erase block
  std::vector<uint64_t> bad_blocks;  // NAND: offsets of bad blocks, which the writer skips
  uint64_t volume_size = 0;          // the UBI volume of a boot volume write; 0: unknown
};

enum class WriteAction {
  kNothing,       // an empty component: no erase, no write
  kRefused,       // does not fit where it lands: nothing is erased
  kClearRuntime,  // the configuration: "/var/runtime" is cleared, no flash write
  kEraseOnly,     // the configuration of a whole-file write on NAND or NOR: erased, nothing written
  kWrite,
};

// How the bytes of a write are read back after it.
enum class ReadBack {
  kNone,               // nothing written
  kSkippingBadBlocks,  // NAND partition from its start, bad blocks skipped as nandwrite skips them
  kStraight,           // the device from `offset` (NOR, eMMC, UBI volume)
  kOutsideThisSystem,  // the writer lays the bytes out its own way (nandwrite_mboot, nandwrite -o, mmcwrite)
};

struct ImageWritePlan {
  WriteAction action = WriteAction::kNothing;
  // kRefused: frame::kResultFailed and the words the writer reports (one line).
  frame::Status refusal;
  std::string device;   // where the bytes land, read back from there
  uint64_t offset = 0;  // device offset of the first byte
  uint32_t length = 0;
  uint64_t chip_address = 0;  // NOR image writes: the image's place on the chip
  ReadBack read_back = ReadBack::kNone;
  // The tool that writes (nandwrite, nandwrite_mboot, ubiupdatevol, flashcp, dd,
  // mmcwrite); empty when nothing is written.
  std::string writer;

  // What the refusal says, without its line end (empty unless refused).
  std::string reason() const;
};

// The request of one write as the writer makes it from its arguments: the row of
// the target's slot in the profile's layout (a whole-file write of the debug
// loader passes its row's offset as the flash offset).
ImageWriteRequest WriteRequestOf(const frame::DeviceProfile& profile, WriteSource source, const char* target,
                                 int32_t partition_size, int32_t kind, uint32_t data_offset, uint32_t data_length,
                                 uint32_t flash_offset);

// The decision for one write on `profile`. `output_device` is where an eMMC
// write goes (the target, or the partition the part-info query named).
ImageWritePlan PlanImageWrite(const frame::DeviceProfile& profile, const ImageWriteRequest& request,
                              const RootFacts& facts, const LandingSite& site, const char* output_device = nullptr);

// The layout row of a component slot (kernel slot 4: row 4, program slot 6: row
// 5, ...); -1 for slots that have none.
int LayoutRowOfSlot(int slot);
// The slot whose device is `target` among the slots that have a row; -1 for none.
int SlotOfTarget(const frame::DeviceProfile& profile, const char* target);

// Good bytes of a NAND partition of `size` with these bad blocks: what a writer
// that skips bad blocks can place on it.
uint64_t GoodBytes(uint64_t size, uint32_t erase_size, const std::vector<uint64_t>& bad_blocks);

}  // namespace flash
