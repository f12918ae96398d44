// The flash tools of the update executable on the VM board's real MTD devices.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "board/vm/vm_board.h"

namespace board {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint32_t kBlock = 0x20000;

// How many erase blocks of `data` hold anything but 0xff.
int WrittenBlocks(const std::string& data) {
  int count = 0;
  for (std::size_t at = 0; at < data.size(); at += kBlock) {
    if (data.find_first_not_of('\xff', at) < at + kBlock) ++count;
  }
  return count;
}

TEST(VmFlashTools, EraseAllSkipsTheBadBlockOfTheProgramPartition) {
  VmBoard vm;
  vm.BadBlock(5, 3);
  const uint64_t size = VmFlashDevice(5).size;
  // Blocks 0-2 and 4-5 written (the writer skips the bad block 3), the last block
  // too, and the bad block itself holds data written past the bad-block check.
  ASSERT_TRUE(vm.WriteMtd(5, 0, std::string(5 * kBlock, 'A')));
  ASSERT_TRUE(vm.WriteMtd(5, size - kBlock, std::string(kBlock, 'E')));
  ASSERT_EQ(vm.Shell("head -c 131072 /dev/zero | tr '\\000' Z >/tmp/z && dd if=/tmp/z of=/dev/mtd5 bs=2048 seek=192 "
                     "2>/dev/null")
                .status,
            0);
  std::string before = vm.ReadMtd(5);
  ASSERT_EQ(WrittenBlocks(before), 7);
  ASSERT_TRUE(SameBytes(before.substr(3 * kBlock, kBlock), std::string(kBlock, 'Z')));

  RunResult erased = vm.Run({"/usr/bin/update", "flash_eraseall", "/dev/mtd5"});
  EXPECT_EQ(erased.status, 0) << erased.err;
  EXPECT_THAT(erased.out, HasSubstr("update: \nSkipping bad block at 0x00060000\n"));
  EXPECT_THAT(erased.out, HasSubstr(" - 100% complete."));
  EXPECT_EQ(erased.err, "");

  std::string after = vm.ReadMtd(5);
  ASSERT_EQ(after.size(), size);
  EXPECT_EQ(after.substr(3 * kBlock, kBlock), std::string(kBlock, 'Z')) << "the bad block was erased";
  after.replace(3 * kBlock, kBlock, std::string(kBlock, '\xff'));
  EXPECT_EQ(WrittenBlocks(after), 0) << "a good block was left unerased";
  EXPECT_EQ(vm.IsBadBlock(5, 3), 1);

  // The neighbours of the program partition are untouched.
  EXPECT_TRUE(SameBytes(vm.ReadMtd(6, 0, kBlock), std::string(kBlock, '\xff')));
}

TEST(VmFlashTools, CopyAndEraseOnTheRamDevice) {
  VmBoard vm;
  std::string image;
  for (int i = 0; i < 3 * 8192 + 100; ++i) image += static_cast<char>('a' + i % 23);
  vm.WriteFile("/tmp/image.bin", "head" + image);

  // flashcp: file range from offset 4 onto the RAM device at its second block.
  RunResult copied = vm.Run({"/usr/bin/update", "flashcp", "-g", "4", "-l", std::to_string(image.size()), "-o",
                             "0x20000", "/tmp/image.bin", "/dev/mtd8"});
  EXPECT_EQ(copied.status, 0) << copied.err;
  EXPECT_TRUE(SameBytes(vm.ReadMtd(8, 0x20000, image.size()), image));
  EXPECT_TRUE(SameBytes(vm.ReadMtd(8, 0, 16), std::string(16, '\xff')));

  // flash_eraseall: the RAM device answers the bad-block question with "good".
  RunResult erased = vm.Run({"/usr/bin/update", "flash_eraseall", "/dev/mtd8"});
  EXPECT_EQ(erased.status, 0) << erased.err;
  EXPECT_THAT(erased.out, Not(HasSubstr("Skipping bad block")));
  EXPECT_EQ(WrittenBlocks(vm.ReadMtd(8)), 0);

  // flashcp onto a NAND partition with a length that is not a page multiple.
  RunResult nand = vm.Run({"/usr/bin/update", "flashcp", "-g", "4", "-l", "5000", "/tmp/image.bin", "/dev/mtd4"});
  EXPECT_NE(nand.status, 0) << "a NAND device takes whole pages only";
  RunResult pages = vm.Run({"/usr/bin/update", "flashcp", "-g", "4", "-l", "8192", "/tmp/image.bin", "/dev/mtd4"});
  EXPECT_EQ(pages.status, 0) << pages.err;
  EXPECT_TRUE(SameBytes(vm.ReadMtd(4, 0, 8192), image.substr(0, 8192)));
}

TEST(VmFlashTools, NandWriterStandInWritesWholePagesAroundBadBlocks) {
  VmBoard vm;
  vm.BadBlock(4, 0);
  std::string image;
  for (int i = 0; i < 5000; ++i) image += static_cast<char>('A' + i % 26);
  vm.WriteFile("/tmp/kernel.img", "skip" + image);

  // The writer's sequence for a NAND kernel image: erase, then nandwrite.
  RunResult erased = vm.Run({"/usr/bin/update", "flash_eraseall", "/dev/mtd4"});
  EXPECT_EQ(erased.status, 0) << erased.err;
  EXPECT_THAT(erased.out, HasSubstr("Skipping bad block at 0x00000000"));
  RunResult written =
      vm.Run({"/usr/sbin/nandwrite", "-p", "/dev/mtd4", "-g", "4", "-l", "5000", "-m", "/tmp/kernel.img"});
  EXPECT_EQ(written.status, 0) << written.err;

  // The bad first block is passed over; the last page is padded with 0xff.
  EXPECT_TRUE(SameBytes(vm.ReadMtd(4, kBlock, 6144), image + std::string(6144 - 5000, '\xff')));
  EXPECT_TRUE(SameBytes(vm.ReadMtd(4, kBlock + 6144, 2048), std::string(2048, '\xff')));
  std::vector<Call> calls = vm.Calls("nandwrite");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Line(), "/usr/sbin/nandwrite -p /dev/mtd4 -g 4 -l 5000 -m /tmp/kernel.img");

  // A failing stand-in moves no data (its calls are counted from the first one).
  vm.Program("nandwrite").FailTimes(2);
  vm.Device("/dev/mtd4", 0);
  EXPECT_EQ(vm.Run({"/usr/sbin/nandwrite", "-p", "/dev/mtd4", "-g", "4", "-l", "5000", "-m", "/tmp/kernel.img"}).status,
            1);
  EXPECT_TRUE(SameBytes(vm.ReadMtd(4, kBlock, 2048), std::string(2048, '\xff')));
}

}  // namespace
}  // namespace board
