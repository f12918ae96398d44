// The VM board itself: its flash devices, its board drivers, its runs. One boot
// per test; each test checks a group of related things on it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "board/vm/vm_board.h"

namespace board {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string ProcMtdLine(const VmMtd& mtd) {
  char line[128];
  std::snprintf(line, sizeof line, "mtd%d: %08llx %08x \"%s\"", mtd.number, static_cast<unsigned long long>(mtd.size),
                mtd.erase_size, mtd.name.c_str());
  return line;
}

MATCHER_P3(PartInfoQueryIs, kind, name, result, "") {
  return arg.kind == static_cast<uint32_t>(kind) && arg.name == name && arg.result == result;
}

MATCHER_P2(NvramValueIs, name, value, "") {
  return arg.name == name && arg.value == value;
}

TEST(VmBoard, FlashDevicesFollowTheBoardNumbers) {
  VmBoard vm;
  vm.BadBlock(5, 3).BadBlock(1, 0);
  RunResult mtd = vm.Run({"/bin/cat", "/proc/mtd"});
  ASSERT_EQ(mtd.status, 0) << mtd.err;

  // The board's devices: boot loader, environment, configuration, kernel, program
  // and backup environment at the numbers the profile names.
  EXPECT_THAT(mtd.out, HasSubstr("mtd1: 00180000 00020000 \"uboot\"\n"));
  EXPECT_THAT(mtd.out, HasSubstr("mtd2: 00080000 00020000 \"env\"\n"));
  EXPECT_THAT(mtd.out, HasSubstr("mtd3: 01000000 00020000 \"config\"\n"));
  EXPECT_THAT(mtd.out, HasSubstr("mtd4: 00a00000 00020000 \"kernel\"\n"));
  EXPECT_THAT(mtd.out, HasSubstr("mtd5: 02000000 00020000 \"program\"\n"));
  EXPECT_THAT(mtd.out, HasSubstr("mtd7: 00080000 00020000 \"backenv\"\n"));
  // And the whole listing is what the harness describes.
  std::string expected = "dev:    size   erasesize  name\n";
  for (const VmMtd& device : VmFlash()) expected += ProcMtdLine(device) + "\n";
  EXPECT_EQ(mtd.out, expected);

  RunResult nodes = vm.Shell("for n in 0 1 2 3 4 5 6 7 8; do [ -c /dev/mtd$n ] || echo missing $n; done");
  EXPECT_EQ(nodes.status, 0);
  EXPECT_EQ(nodes.out, "");

  // Bad blocks where the test put them, and only there.
  EXPECT_EQ(vm.IsBadBlock(5, 3), 1);
  EXPECT_EQ(vm.IsBadBlock(5, 2), 0);
  EXPECT_EQ(vm.IsBadBlock(5, 4), 0);
  EXPECT_EQ(vm.IsBadBlock(1, 0), 1);
  EXPECT_EQ(vm.IsBadBlock(2, 0), 0);
  // The chip sees them at their chip offsets.
  EXPECT_EQ(vm.IsBadBlock(0, static_cast<uint32_t>(VmFlashDevice(5).offset / 0x20000) + 3), 1);
  EXPECT_EQ(vm.IsBadBlock(8, 0), 0);

  // Kinds: the chip is NAND (type 4), the RAM device type 1; neither unlocks.
  RunResult info = vm.Shell("/vm/bin/vm-mtd info /dev/mtd5; /vm/bin/vm-mtd info /dev/mtd8");
  EXPECT_THAT(info.out, StartsWith("type=4 flags=0x400 size=0x2000000 erasesize=0x20000 writesize=0x800"));
  EXPECT_THAT(info.out, HasSubstr("type=1 flags=0x1c00 size=0x800000 erasesize=0x20000 writesize=0x1"));
  RunResult unlock = vm.Shell("/vm/bin/vm-mtd unlock /dev/mtd5; /vm/bin/vm-mtd unlock /dev/mtd8");
  EXPECT_THAT(unlock.out, HasSubstr("error 524 "));
  EXPECT_THAT(unlock.out, HasSubstr("error 95 "));
}

TEST(VmBoard, FlashWritesSkipBadBlocksAndReadBack) {
  VmBoard vm;
  vm.BadBlock(5, 1);
  constexpr uint32_t kBlock = 0x20000;
  std::string data;
  for (int i = 0; i < 2; ++i) data += std::string(kBlock, static_cast<char>('a' + i));
  data += "tail";  // ends inside a page
  ASSERT_TRUE(vm.WriteMtd(5, 0, data));
  EXPECT_TRUE(SameBytes(vm.ReadMtd(5, 0, kBlock), std::string(kBlock, 'a')));
  EXPECT_TRUE(SameBytes(vm.ReadMtd(5, kBlock, kBlock), std::string(kBlock, '\xff')));  // the bad block
  EXPECT_TRUE(SameBytes(vm.ReadMtd(5, 2 * kBlock, kBlock), std::string(kBlock, 'b')));
  EXPECT_TRUE(SameBytes(vm.ReadMtd(5, 3 * kBlock, 2048), "tail" + std::string(2044, '\xff')));

  // Device() erases a partition and fills it.
  vm.Device("/dev/mtd2", 0x1000, 0x00);
  EXPECT_TRUE(SameBytes(vm.ReadMtd(2, 0, 0x1000), std::string(0x1000, '\0')));
  EXPECT_TRUE(SameBytes(vm.ReadMtd(2, 0x1000, 0x1000), std::string(0x1000, '\xff')));
  std::string whole = vm.ReadMtd(7);
  EXPECT_EQ(whole.size(), 0x80000u);

  // The RAM device takes writes of any length.
  ASSERT_TRUE(vm.WriteMtd(8, 5, "nor"));
  EXPECT_TRUE(SameBytes(vm.ReadMtd(8, 0, 10), "\xff\xff\xff\xff\xffnor\xff\xff"));
}

TEST(VmBoard, BoardDriversAnswerAndRecord) {
  VmBoard vm;
  vm.PartInfo("mdc.bin", "/dev/mmcblk0p15").Fact("board_type", "ABC").Fact("uboot_rev", "U57x\n");
  RunResult found = vm.Run({"/vm/bin/vm-mtd", "partinfo", "mdc.bin"});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out, "/dev/mmcblk0p15\n");
  RunResult missing = vm.Run({"/vm/bin/vm-mtd", "partinfo", "other.bin", "2"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.out, StartsWith("error 2 "));
  // An answer set after the boot, and another error for unknown names.
  vm.PartInfo("other.bin", "/dev/mmcblk0p3").PartInfoError(19);
  EXPECT_EQ(vm.Run({"/vm/bin/vm-mtd", "partinfo", "other.bin"}).out, "/dev/mmcblk0p3\n");
  EXPECT_THAT(vm.Run({"/vm/bin/vm-mtd", "partinfo", "third"}).out, StartsWith("error 19 "));
  EXPECT_THAT(vm.PartInfoQueries(), ElementsAre(PartInfoQueryIs(3, "mdc.bin", 0), PartInfoQueryIs(2, "other.bin", -2),
                                                PartInfoQueryIs(3, "other.bin", 0), PartInfoQueryIs(3, "third", -19)));

  EXPECT_EQ(vm.Run({"/vm/bin/vm-mtd", "nvram-set", "sync_mmap", "1"}).status, 0);
  EXPECT_EQ(vm.Run({"/vm/bin/vm-mtd", "nvram-set", "two\\lines", "a\nb"}).status, 0);
  vm.NvramError(5);
  RunResult refused = vm.Run({"/vm/bin/vm-mtd", "nvram-set", "refused", "x"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.out, StartsWith("error 5 "));
  EXPECT_THAT(vm.NvramValues(), ElementsAre(NvramValueIs("sync_mmap", "1"), NvramValueIs("two\\lines", "a\nb")));

  // Board facts are /proc entries with exactly the content given.
  EXPECT_EQ(vm.ReadFile("/proc/board_type"), "ABC");
  EXPECT_EQ(vm.Run({"/bin/cat", "/proc/uboot_rev"}).out, "U57x\n");
  vm.Fact("board_type", "NVR-9\n");
  EXPECT_EQ(vm.Run({"/bin/cat", "/proc/board_type"}).out, "NVR-9\n");
  EXPECT_EQ(vm.ResetHook(), "");
  EXPECT_EQ(vm.Shell("echo r > /proc/rmc/test").status, 0);
  EXPECT_EQ(vm.ResetHook(), "r\n");
}

TEST(VmBoard, RunsTheUpdateToolUnderTheBoardInit) {
  VmBoard vm;
  vm.KernelCommandLine("rootfstype=yaffs2").WriteFile("/tmp/before-boot", "kept\n").Env("BOARD_TEST", "it's");

  RunResult usage = vm.Run({"/usr/bin/update", "-h"});
  EXPECT_EQ(usage.status, 0) << usage.err;
  EXPECT_THAT(usage.out, HasSubstr("Usage: update PROTOCOL"));

  // The test's words come first, as on the board.
  EXPECT_THAT(vm.Run({"/bin/cat", "/proc/cmdline"}).out, StartsWith("rootfstype=yaffs2 console=ttyS0 "));
  EXPECT_EQ(vm.Run({"/bin/cat", "/proc/1/cmdline"}).out.substr(0, 12), std::string("/.board/init", 12));
  EXPECT_EQ(vm.ReadFile("/tmp/before-boot"), "kept\n");
  EXPECT_EQ(vm.Shell("printf '%s' \"$BOARD_TEST\"").out, "it's");

  // Exit status, input and output pass through; files written now are there.
  EXPECT_EQ(vm.Shell("echo out; echo err >&2; exit 7").status, 7);
  RunResult echoed = vm.Run({"/bin/cat"}, "typed\n");
  EXPECT_EQ(echoed.out, "typed\n");
  vm.WriteFile("/var/tmp/a b/file", "content", 0755);
  EXPECT_EQ(vm.ReadFile("/var/tmp/a b/file"), "content");
  EXPECT_EQ(vm.Shell("stat -c %a '/var/tmp/a b/file'").out, "755\n");
  EXPECT_TRUE(vm.Exists("/var/tmp/a b"));
  vm.Remove("/var/tmp/a b");
  EXPECT_FALSE(vm.Exists("/var/tmp/a b"));
  EXPECT_EQ(vm.ReadFile("/no/such/file"), std::nullopt);

  // A read-only path refuses writes in every later run.
  vm.MakeDirectory("/var/locked").ReadOnly("/var/locked");
  EXPECT_NE(vm.Shell("echo x >/var/locked/file").status, 0);
  EXPECT_FALSE(vm.Exists("/var/locked/file"));

  // No network device: only the loopback interface.
  EXPECT_EQ(vm.Run({"/bin/ls", "/sys/class/net"}).out, "lo\n");

  // A SIGTERM to process 1 (the update tool's reboot) is recorded by the board init.
  EXPECT_EQ(vm.Shell("kill -TERM 1").status, 0);
  EXPECT_EQ(vm.TermSignalsToInit(), 1);

  // A run that overstays its time is ended with everything it started.
  vm.Timeout(2);
  RunResult slow = vm.Shell("sleep 100 & sleep 100");
  EXPECT_EQ(slow.status, 124);
  vm.Timeout(120);
  EXPECT_EQ(vm.Shell("pidof sleep || echo none").out, "none\n");
}

}  // namespace
}  // namespace board
