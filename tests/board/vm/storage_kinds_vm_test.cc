// The full update, the boot environment repair, the debug-mode loader and a
// failing write on the VM board of each other storage kind, with the update tool
// built for that board's profile and flash layout (cmake/storage_builds.cmake):
//   - NOR with MTD partitions: profile 12, layout 24, the chip as /dev/mtd0;
//   - eMMC: profile 16, layout 25, a partitioned disk as /dev/mmcblk0;
//   - NOR with disk-named partitions: profile 5, layout 26, /dev/sdaN.
// Images are read back where the boot loader looks for them: at their chip
// offsets on NOR, at the partition starts on eMMC. Each kind boots once and runs
// its scenarios in order on the same machine. A write fails where its device
// node has been swapped for a folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/flash_standins.h"
#include "board/host_util.h"
#include "board/vm/vm_board.h"
#include "package_builder.h"

namespace board {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One component of a package: its entry index, the image and its flash offset.
struct Part {
  int index;
  std::string name;
  std::string bytes;
  uint32_t flash_offset = 0;
};

// A package for board "NVR-S" one version above the board's (VersionedBoard),
// carrying `tool` as its update tool at `tool_index`.
std::string BuildPackage(const std::string& folder, int profile, const std::vector<Part>& parts, const char* tool,
                         int tool_index) {
  pkgtool::BuildSpec spec;
  spec.profile_id = profile;
  spec.head.inner_version = "TKSLV300R003B04";
  spec.head.pub_version = "B3221P14";
  spec.boards = {"NVR-S"};
  for (const Part& part : parts) {
    std::string path = folder + "/" + part.name;
    std::ofstream(path, std::ios::binary) << part.bytes;
    spec.components.push_back({part.index, path, part.name, part.flash_offset});
  }
  spec.components.push_back({tool_index, tool, "update", 0});
  std::string path = folder + "/Program.bin";
  std::string error;
  EXPECT_TRUE(pkgtool::BuildPackage(spec, path, {}, &error)) << error;
  return ReadHostFile(path).value_or("");
}

// The board: its own tool (built for its profile) at /usr/bin/update, a version
// below the package's, and an inner version of a build whose boot loader
// environment copies need new CRCs when an older image's boot loader comes in.
void VersionedBoard(VmBoard& vm, const char* storage, const char* tool) {
  vm.Storage(storage);
  vm.InstallProgram("/usr/bin/update", tool);
  vm.Fact("board_type", "NVR-S\n");
  vm.Fact("uboot_rev", "V107\n");
  vm.VersionFile("PUB:B3221P13\nINN:TKSLV300R003B03\nBUILD:2024-12-31 10:00:00\n");
  vm.Timeout(300);
}

// CRC-32 of an erased environment copy of `size` bytes, as its first four bytes.
std::string ErasedEnvCrc(std::size_t size) {
  std::string erased(size - 4, '\xff');
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(erased.data()), static_cast<uInt>(erased.size()));
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((crc >> (8 * i)) & 0xff);
  return bytes;
}

// The device node becomes a folder: every open for writing fails (EISDIR) until
// RestoreDevice puts the node back.
void UnwritableDevice(VmBoard& vm, const std::string& path) {
  RunResult moved = vm.Shell("mv " + path + " " + path + ".away && mkdir " + path);
  ASSERT_EQ(moved.status, 0) << moved.err;
}
void RestoreDevice(VmBoard& vm, const std::string& path) {
  RunResult moved = vm.Shell("rmdir " + path + " && mv " + path + ".away " + path);
  ASSERT_EQ(moved.status, 0) << moved.err;
}

// An update of `component` from /mnt/usb while `device` cannot be written. The
// failed update reboots: the failing second pass, then the first pass.
RunResult FailingUpdate(VmBoard& vm, const std::string& device, const std::string& component) {
  const int signals_before = vm.TermSignalsToInit();
  UnwritableDevice(vm, device);
  RunResult run = vm.Run({"/usr/bin/update", "-local", "/mnt/usb", component, "-wait"});
  RestoreDevice(vm, device);
  EXPECT_NE(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr("Update failed. System reboot soon..."));
  EXPECT_EQ(vm.ProgressFile().value_or(""), "101");
  EXPECT_EQ(vm.TermSignalsToInit() - signals_before, 6);
  return run;
}

// A NOR write that always fails: ten attempts, numbered 0 to 9.
void ExpectTenNorAttempts(const RunResult& run) {
  EXPECT_THAT(run.out, HasSubstr("NOR flash write failed[0] error"));
  EXPECT_THAT(run.out, HasSubstr("NOR flash write failed[9] error"));
  EXPECT_THAT(run.out, HasSubstr("NOR flash write final failed."));
  EXPECT_THAT(run.out, Not(HasSubstr("NOR flash write failed[10]")));
}

// The debug-mode loader with a kernel file in /tmp (the local kind fetches nothing).
RunResult DebugKernelLoad(VmBoard& vm, const std::string& image) {
  vm.WriteFile("/tmp/uImage", image);
  return vm.Run({"/usr/bin/update", "-local", "/tmp", "uImage", "-d", "-w"});
}

class StorageKindVm : public ::testing::Test {
 protected:
  std::string Folder(const std::string& name) {
    if (base_.empty()) {
      char pattern[] = "/tmp/update-storage-vm-XXXXXX";
      base_ = mkdtemp(pattern);
    }
    std::string folder = base_ + "/" + name;
    std::system(("mkdir -p '" + folder + "'").c_str());
    return folder;
  }
  void TearDown() override {
    if (!base_.empty()) std::system(("rm -rf '" + base_ + "'").c_str());
  }
  std::string base_;
};

class NorBoardVm : public StorageKindVm {};
class EmmcBoardVm : public StorageKindVm {};
class DiskNorBoardVm : public StorageKindVm {};

// Layout 24: boot loader at 0, env at 0x80000, kernel at 0x200000, program at
// 0x600000, backenv at 0xF80000; profile 12 entries 0, 3, 4 and the tool at 8.
TEST_F(NorBoardVm, FullUpdateAtChipOffsetsEnvRepairEmptyEntryDebugLoaderAndFailingWrite) {
  const Part boot_loader{0, "u-boot.bin", RandomBytes(200 * 1024 + 3, 11), 0x0};
  const Part kernel{3, "uImage", RandomBytes(700 * 1024 + 77, 12), 0x200000};
  const Part program{4, "program.img", RandomBytes(1500 * 1024 + 5, 13), 0x600000};
  VmBoard vm;
  VersionedBoard(vm, "nor", UPDATE_NOR_BINARY);
  ASSERT_TRUE(UseDeviceFlashApplets(vm, /*real_tools=*/true));
  vm.Package("/mnt/usb", BuildPackage(Folder("full"), 12, {boot_loader, kernel, program}, UPDATE_NOR_BINARY, 8));

  // The full update with the boot loader: the images go into the whole chip at
  // their flash offsets, and both environment copies get their CRC back.
  RunResult run = vm.Run({"/usr/bin/update", "-local", "/mnt/usb", "all", "u-boot", "-w"}, "y\r");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("/tmp/busybox flashcp -g"));
  EXPECT_THAT(run.out, HasSubstr("Image need to update env"));
  EXPECT_THAT(run.out, HasSubstr("success to update envcrc bakenvcrc."));
  // The run ends with the unlocking of the whole chip, which mtdram does not support.
  EXPECT_THAT(run.out, HasSubstr("failed to unlock flash, error Operation not supported"));
  EXPECT_TRUE(SameBytes(vm.ReadDevice("/dev/mtd0", 0x0, boot_loader.bytes.size()), boot_loader.bytes));
  EXPECT_TRUE(SameBytes(vm.ReadDevice("/dev/mtd0", 0x200000, kernel.bytes.size()), kernel.bytes));
  EXPECT_TRUE(SameBytes(vm.ReadDevice("/dev/mtd0", 0x600000, program.bytes.size()), program.bytes));
  EXPECT_TRUE(SameBytes(vm.ReadDevice("/dev/mtd5", 0, program.bytes.size()), program.bytes));
  const std::string crc = ErasedEnvCrc(0x80000);
  EXPECT_TRUE(SameBytes(vm.ReadDevice("/dev/mtd2", 0, 4), crc));
  EXPECT_TRUE(SameBytes(vm.ReadDevice("/dev/mtd7", 0, 4), crc));
  EXPECT_EQ(vm.TermSignalsToInit(), 0);  // "-w"

  // A package without a kernel entry: the kernel group writes nothing (a copy of
  // length 0 would be the whole package, onto the boot loader at chip offset 0).
  vm.Package("/mnt/nokernel", BuildPackage(Folder("nokernel"), 12, {program}, UPDATE_NOR_BINARY, 8));
  run = vm.Run({"/usr/bin/update", "-local", "/mnt/nokernel", "uImage", "-w"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("image for /dev/mtd4 is empty, nothing to write"));
  EXPECT_TRUE(SameBytes(vm.ReadDevice("/dev/mtd0", 0x0, boot_loader.bytes.size()), boot_loader.bytes));
  EXPECT_TRUE(SameBytes(vm.ReadDevice("/dev/mtd0", 0x200000, kernel.bytes.size()), kernel.bytes));

  // Kernels that do not lie inside the kernel partition (0x200000 to 0x600000) are
  // refused before anything is erased: one 64 KiB too long would run over the
  // program's start, one placed at 0 by a damaged table over the boot loader.
  struct Outside {
    const char* what;
    std::size_t size;
    uint32_t flash_offset;
    const char* says;
  } outside[] = {
      {"4 MiB + 64 KiB kernel", 0x400000 + 0x10000, 0x200000,
       "image of 4259840 bytes at 0x200000 does not fit in /dev/mtd4 (0x200000 to 0x600000)"},
      {"kernel at the boot loader's place", 300 * 1024, 0x0,
       "image of 307200 bytes at 0x0 does not fit in /dev/mtd4 (0x200000 to 0x600000)"},
  };
  for (const Outside& c : outside) {
    SCOPED_TRACE(c.what);
    const Part big{3, "uImage", RandomBytes(c.size, 15), c.flash_offset};
    vm.Package("/mnt/big", BuildPackage(Folder("big"), 12, {big}, UPDATE_NOR_BINARY, 8));
    run = vm.Run({"/usr/bin/update", "-local", "/mnt/big", "uImage", "-w"});
    EXPECT_NE(run.status, 0) << run.out;
    EXPECT_THAT(run.out, HasSubstr(c.says));
    EXPECT_THAT(run.out, Not(HasSubstr("success!")));
    EXPECT_TRUE(SameBytes(vm.ReadDevice("/dev/mtd0", 0x0, boot_loader.bytes.size()), boot_loader.bytes));
    EXPECT_TRUE(SameBytes(vm.ReadDevice("/dev/mtd0", 0x200000, kernel.bytes.size()), kernel.bytes));
    EXPECT_TRUE(SameBytes(vm.ReadDevice("/dev/mtd0", 0x600000, program.bytes.size()), program.bytes));
  }

  // The debug-mode loader: a whole kernel file into the kernel partition's own
  // device, at its start (the chip offset 0x200000 is not an offset into it).
  const std::string debug_kernel = RandomBytes(300 * 1024 + 1, 14);
  run = DebugKernelLoad(vm, debug_kernel);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("/bin/busybox flashcp -g 0 -l 307201 -o 0 /tmp/uImage /dev/mtd4\n"));
  EXPECT_TRUE(SameBytes(vm.ReadDevice("/dev/mtd0", 0x200000, debug_kernel.size()), debug_kernel));
  EXPECT_TRUE(SameBytes(vm.ReadDevice("/dev/mtd0", 0x0, boot_loader.bytes.size()), boot_loader.bytes));

  // A chip that cannot be written: ten attempts, then the failed update reboots.
  ExpectTenNorAttempts(FailingUpdate(vm, "/dev/mtd0", "uImage"));
  EXPECT_TRUE(SameBytes(vm.ReadDevice("/dev/mtd0", 0x200000, debug_kernel.size()), debug_kernel));
}

// Layout 25: kernel partition /dev/mmcblk0p4 at 0x500000, 4.5 MiB; program
// /dev/mmcblk0p5 at 0xA00000, 8 MiB; profile 16 entries 3, 4 and the tool at 8.
TEST_F(EmmcBoardVm, FullUpdateAtPartitionStartsEmptyEntryDebugLoaderPartInfoAndFailingWrite) {
  // A kernel past 4 MiB: a copy of the partition's whole megabytes would cut it.
  const Part kernel{3, "uImage", RandomBytes(4 * 1024 * 1024 + 200 * 1024 + 9, 21)};
  const Part program{4, "program.img", RandomBytes(1200 * 1024 + 5, 22)};
  VmBoard vm;
  VersionedBoard(vm, "emmc", UPDATE_EMMC_BINARY);
  vm.Package("/mnt/usb", BuildPackage(Folder("full"), 16, {kernel, program}, UPDATE_EMMC_BINARY, 8));

  RunResult run = vm.Run({"/usr/bin/update", "-local", "/mnt/usb", "all", "-w"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("of='/dev/mmcblk0p4' bs=1M count=4718592 skip="));
  EXPECT_THAT(run.out, HasSubstr("of='/dev/mmcblk0p5' bs=1M count=8 skip="));
  EXPECT_THAT(run.out, HasSubstr("update all success!"));
  EXPECT_TRUE(SameBytes(vm.ReadDevice("/dev/mmcblk0", 0x500000, kernel.bytes.size()), kernel.bytes));
  EXPECT_TRUE(SameBytes(vm.ReadDevice("/dev/mmcblk0", 0xA00000, program.bytes.size()), program.bytes));
  EXPECT_TRUE(SameBytes(vm.ReadDevice("/dev/mmcblk0p5", 0, program.bytes.size()), program.bytes));
  // The boot loader partition before the kernel is untouched.
  EXPECT_TRUE(SameBytes(vm.ReadDevice("/dev/mmcblk0", 0x100000, 4096), std::string(4096, '\0')));
  EXPECT_EQ(vm.TermSignalsToInit(), 0);

  // A package without a kernel entry: nothing is written (a copy of the
  // partition's size from the entry's offset 0 would be the package's head).
  vm.Package("/mnt/nokernel", BuildPackage(Folder("nokernel"), 16, {program}, UPDATE_EMMC_BINARY, 8));
  run = vm.Run({"/usr/bin/update", "-local", "/mnt/nokernel", "uImage", "-w"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("image for /dev/mmcblk0p4 is empty, nothing to write"));
  EXPECT_TRUE(SameBytes(vm.ReadDevice("/dev/mmcblk0", 0x500000, kernel.bytes.size()), kernel.bytes));

  // The board driver answers the part-info lookup of "mdc.bin" with its partition.
  RunResult asked = vm.Shell("/vm/bin/vm-mtd partinfo mdc.bin 3");
  EXPECT_EQ(asked.status, 0) << asked.out << asked.err;
  EXPECT_THAT(asked.out, HasSubstr("/dev/mmcblk0p15"));

  // The debug-mode loader: a whole kernel file onto the kernel partition.
  const std::string debug_kernel = RandomBytes(4 * 1024 * 1024 + 4097, 23);
  run = DebugKernelLoad(vm, debug_kernel);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("update CMD is dd if='/tmp/uImage' of='/dev/mmcblk0p4'"));
  EXPECT_TRUE(SameBytes(vm.ReadDevice("/dev/mmcblk0", 0x500000, debug_kernel.size()), debug_kernel));

  // A kernel file larger than its partition is refused before anything is written.
  run = DebugKernelLoad(vm, RandomBytes(0x480001, 24));
  EXPECT_NE(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr("image of 4718593 bytes does not fit in /dev/mmcblk0p4"));
  EXPECT_TRUE(SameBytes(vm.ReadDevice("/dev/mmcblk0", 0x500000, debug_kernel.size()), debug_kernel));

  // A partition that cannot be written: the write fails at once (eMMC writes are
  // not retried), the update reboots.
  run = FailingUpdate(vm, "/dev/mmcblk0p5", "program");
  EXPECT_THAT(run.out, HasSubstr("update /dev/mmcblk0p5 failed!"));
}

// Layout 26: kernel /dev/sda3 at chip offset 0x80000, program /dev/sda8 at
// 0x480000; profile 5 entries 3, 4 and the tool at 8.
TEST_F(DiskNorBoardVm, FullUpdateAtChipOffsetsDebugLoaderIntoTheDiskNameAndFailingWrite) {
  const Part kernel{3, "uImage", RandomBytes(600 * 1024 + 7, 31), 0x80000};
  const Part program{4, "program.img", RandomBytes(1100 * 1024 + 3, 32), 0x480000};
  VmBoard vm;
  VersionedBoard(vm, "disk", UPDATE_DISK_BINARY);
  ASSERT_TRUE(UseDeviceFlashApplets(vm, /*real_tools=*/true));
  vm.Package("/mnt/usb", BuildPackage(Folder("full"), 5, {kernel, program}, UPDATE_DISK_BINARY, 8));

  RunResult run = vm.Run({"/usr/bin/update", "-local", "/mnt/usb", "all", "-w"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("/dev/mtd0, part /dev/sda3\n"));
  EXPECT_THAT(run.out, HasSubstr("/dev/mtd0, part /dev/sda8\n"));
  EXPECT_TRUE(SameBytes(vm.ReadDevice("/dev/mtd0", 0x80000, kernel.bytes.size()), kernel.bytes));
  EXPECT_TRUE(SameBytes(vm.ReadDevice("/dev/mtd0", 0x480000, program.bytes.size()), program.bytes));
  EXPECT_TRUE(SameBytes(vm.ReadDevice("/dev/sda3", 0, kernel.bytes.size()), kernel.bytes));

  // The debug-mode loader writes the kernel file into /dev/sda3 from its start.
  const std::string debug_kernel = RandomBytes(250 * 1024 + 5, 33);
  run = DebugKernelLoad(vm, debug_kernel);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("/bin/busybox flashcp -g 0 -l 256005 -o 0 /tmp/uImage /dev/sda3\n"));
  EXPECT_TRUE(SameBytes(vm.ReadDevice("/dev/mtd0", 0x80000, debug_kernel.size()), debug_kernel));

  // A chip that cannot be written: ten attempts, then the failed update reboots.
  ExpectTenNorAttempts(FailingUpdate(vm, "/dev/mtd0", "program"));
  EXPECT_TRUE(SameBytes(vm.ReadDevice("/dev/mtd0", 0x480000, program.bytes.size()), program.bytes));
}

}  // namespace
}  // namespace board
