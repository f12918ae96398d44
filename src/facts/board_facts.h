#pragma once
// Facts about the running board: the kernel command line, the board type and boot
// loader revision published in /proc, the misc driver's part-info query, and the
// unlocking of a NOR chip at the end of a run.
//
// The storage kind of the device profile (frame::DeviceProfile::storage_kind)
// decides how images reach the flash:
//   kStorageNor  (1) copied with flashcp into the whole chip "/dev/mtd0" at the
//                    image's flash offset; the chip is unlocked after the run;
//   kStorageNand (2) the partition is erased with flash_eraseall, then written with
//                    nandwrite, nandwrite_mboot or ubiupdatevol;
//   kStorageEmmc (3) the partition block device is written with dd or mmcwrite.

#include <cstddef>
#include <cstdint>

namespace facts {

// Size of the board-type and boot-loader-revision buffers.
inline constexpr std::size_t kBoardFactSize = 128;
// The boot loader revision's 3rd and 4th characters are what the boot loader
// rules compare: a revision shorter than this says nothing about the boot loader.
inline constexpr std::size_t kRevisionComparedLength = 4;

inline constexpr const char* kBoardTypeCommand = "cat /proc/board_type";
inline constexpr const char* kUbootRevisionCommand = "cat /proc/uboot_rev";
inline constexpr const char* kKernelCmdlineCommand = "cat /proc/cmdline";
inline constexpr const char* kMiscDevice = "/dev/hal_misc";
inline constexpr const char* kNorChipDevice = "/dev/mtd0";
inline constexpr const char* kUnknownFact = "Unknown";

// 0 when the first line of the kernel command line (its first 255 characters)
// contains word, -1 otherwise or when it cannot be read. Nothing is logged.
int KernelCmdlineHas(const char* word);

// The first line of "/proc/board_type" without its last character, at most 127
// characters: 0. "Unknown" and -1 when nothing can be read. Nothing is logged.
int ReadBoardType(char (&board_type)[kBoardFactSize]);
// The same for the boot loader revision "/proc/uboot_rev".
int ReadUbootRevision(char (&revision)[kBoardFactSize]);
// The routine behind both: the first line of command's output.
int ReadFirstLineFact(const char* command, char (&fact)[kBoardFactSize]);

// The record of the misc driver's part-info request (little-endian).
inline constexpr unsigned long kPartInfoRequest = 0x00040D02UL;
inline constexpr std::size_t kPartInfoRecordSize = 5184;
inline constexpr std::size_t kPartInfoNameSize = 36;
struct PartInfoRequest {
  uint32_t storage_kind = 0;                                      // to the driver; the writer sets 3
  char name[kPartInfoNameSize] = {};                              // to the driver, for example "mdc.bin"
  char device[kPartInfoRecordSize - 4 - kPartInfoNameSize] = {};  // from the driver
};
static_assert(sizeof(PartInfoRequest) == kPartInfoRecordSize, "part-info record size");

// Asks "/dev/hal_misc" for the device node of request->name: 0 with
// request->device filled in (always ended within the field), or -1 with the
// failure reported.
int GetPartInfo(PartInfoRequest* request);
// The same on another misc device node.
int GetPartInfoAt(const char* misc_device, PartInfoRequest* request);

// On a NOR board unlocks the whole chip "/dev/mtd0"; failures are reported and
// otherwise ignored. Other boards touch nothing. Returns result unchanged.
int UnlockNorFlash(int result);
// The same on another chip device node.
int UnlockNorFlashAt(const char* chip_device, int result);

}  // namespace facts
