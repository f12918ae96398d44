// The debug-mode component loader ("-d") on the VM board's real MTD devices. The
// loader erases and copies through the device's busybox ("/bin/busybox
// flash_eraseall"); the VM board's busybox has no such applet, so it is wrapped
// (tests/board/flash_standins.h): the flash applets are recorded and run as the
// update executable's own flash tools, which take the same command lines. The
// kernel write is the board's nandwrite stand-in, writing page by page through the
// VM's MTD driver. The VM has no servers: the image comes from "/tmp" (local kind).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/flash_standins.h"
#include "board/vm/vm_board.h"

namespace board {
namespace {

using ::testing::HasSubstr;

std::string Random(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

std::vector<std::string> Lines(VmBoard& vm, const std::string& name) {
  std::vector<std::string> lines;
  for (const Call& call : vm.Calls(name)) lines.push_back(call.Line());
  return lines;
}

TEST(VmDebugLoader, KernelIsWrittenAndReadsBackConfigurationIsErasedMissingImageKeepsThePartition) {
  VmBoard vm;
  ASSERT_TRUE(UseDeviceFlashApplets(vm, /*real_tools=*/true));
  const std::string image = Random(300 * 1024 + 123, 1);
  vm.WriteFile("/tmp/uImage", image);
  const uint64_t kernel_size = VmFlashDevice(4).size;
  ASSERT_TRUE(vm.WriteMtd(4, 0, std::string(0x60000, 'K')));

  // The kernel: the partition erased, the image written from its start.
  RunResult run = vm.Run({"/usr/bin/update", "-local", "/tmp", "uImage", "-d", "-w"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("/bin/busybox flash_eraseall /dev/mtd4\n"));
  EXPECT_EQ(Lines(vm, "busybox"), std::vector<std::string>{"/bin/busybox flash_eraseall /dev/mtd4"});
  std::string kernel = vm.ReadMtd(4);
  ASSERT_EQ(kernel.size(), kernel_size);
  EXPECT_TRUE(SameBytes(kernel.substr(0, image.size()), image));
  EXPECT_TRUE(SameBytes(kernel.substr(image.size()), std::string(kernel_size - image.size(), '\xff')));

  // The configuration alone: erased, nothing written.
  ASSERT_TRUE(vm.WriteMtd(3, 0x20000, std::string(0x40000, 'C')));
  run = vm.Run({"/usr/bin/update", "-local", "/tmp", "config", "-d", "-w"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string config = vm.ReadMtd(3);
  EXPECT_TRUE(SameBytes(config, std::string(config.size(), '\xff')));
  EXPECT_TRUE(SameBytes(vm.ReadMtd(4, 0, image.size()), image));

  // A missing image: refused before the erase; the kernel stays.
  vm.Remove("/tmp/uImage");
  run = vm.Run({"/usr/bin/update", "-local", "/tmp", "uImage", "-d", "-w"});
  EXPECT_EQ(run.Code(), -1) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("load or update failed!\n"));
  EXPECT_EQ(Lines(vm, "busybox").size(), 2U);  // the two erases above, no third
  EXPECT_TRUE(SameBytes(vm.ReadMtd(4, 0, image.size()), image));
}

}  // namespace
}  // namespace board
