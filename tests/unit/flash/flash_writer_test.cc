#include "flash/flash_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/device_profile.h"
#include "frame/shell_runner.h"
#include "support/fake_platform_test.h"

namespace flash {
namespace {

using Words = std::vector<std::string>;

std::string Pattern(std::size_t size, unsigned step) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * step + i / 251) & 0xff);
  return bytes;
}

// Runs the writer against recording fakes: nothing real is executed.
class FlashWriterTest : public testing_support::FakePlatformTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(frame::SelectDeviceProfile(9, 23), 0);
    // The sources, held by the simulated flash: large enough for every range below.
    flash_.Fill("/mnt/usb dir/Program.bin", Pattern(0x1082000, 3));
    flash_.Fill("/tmp/uImage", Pattern(0x10000, 5));
  }
  void TearDown() override { frame::SelectDeviceProfile(); }

  // The key must match the writer's command text exactly. The newline stands for the one that ends
  // the real file's line.
  void SetCmdline(const std::string& line) { processes_.pipe_lines["cat /proc/cmdline"] = line + "\n"; }

  // Holds copies of the recorded commands, so an earlier Outcome stays valid after another Write
  // clears the records.
  struct Outcome {
    int result;
    std::string console;
    std::vector<Words> argv;
    std::vector<std::string> shell;
  };

  Outcome Write(bool image, const char* target, int32_t kind, int32_t size = 0xA00000, const char* source = nullptr,
                uint32_t length = 5000) {
    processes_.argv_commands.clear();
    processes_.shell_commands.clear();
    ::testing::internal::CaptureStdout();
    int result = image ? WriteFlashImage(target, source != nullptr ? source : "/mnt/usb dir/Program.bin", size, kind,
                                         8192, length, 0x16C0000, nullptr)
                       : WriteFlashFile(target, source != nullptr ? source : "/tmp/uImage", size, kind, 0, length,
                                        0x16C0000, nullptr);
    Outcome outcome{result, ::testing::internal::GetCapturedStdout(), processes_.argv_commands, {}};
    for (const std::string& command : processes_.shell_commands) {
      if (command.rfind("pipe:", 0) != 0) outcome.shell.push_back(command);
    }
    return outcome;
  }
};

// The write of the image's range by the NAND write program; mode "-p" or "-o".
Words Nandwrite(const char* mode, const char* target) {
  // The numbers repeat Write's defaults for an image, offset 8192 and length 5000; a test that
  // passes another length can't use this helper.
  return {"/usr/sbin/nandwrite", mode, target, "-g", "8192", "-l", "5000", "-m", "/mnt/usb dir/Program.bin"};
}

// Both halves of a row matter. "-o" needs yaffs2 together with mtd5, since yaffs2 with mtd4 and
// squashfs with mtd5 both give "-p". The boot program needs ubifs together with mtd1, since ext4
// with mtd1 gives "-p" again. That program's command names no target device.
TEST_F(FlashWriterTest, NandWriteFormsByTargetAndRootFileSystem) {
  struct Case {
    const char* cmdline;
    const char* target;
    Words write;
    const char* console_mark;  // printed between the erase and the write
  } cases[] = {
      {"root=/dev/mtdblock5 rootfstype=jffs2", "/dev/mtd4", Nandwrite("-p", "/dev/mtd4"), ""},
      {"rootfstype=yaffs2", "/dev/mtd5", Nandwrite("-o", "/dev/mtd5"), "MTD_PROGRAM\n"},
      {"rootfstype=yaffs2", "/dev/mtd4", Nandwrite("-p", "/dev/mtd4"), ""},
      {"rootfstype=squashfs", "/dev/mtd5", Nandwrite("-p", "/dev/mtd5"), ""},
      {"ubi.mtd=5 rootfstype=ubifs",
       "/dev/mtd1",
       {"/usr/sbin/nandwrite_mboot", "-g", "8192", "-l", "5000", "-m", "/mnt/usb dir/Program.bin"},
       "MTD_BOOTLOAD\n"},
      {"ubi.mtd=5 rootfstype=ubifs", "/dev/mtd4", Nandwrite("-p", "/dev/mtd4"), ""},
      {"rootfstype=ext4", "/dev/mtd1", Nandwrite("-p", "/dev/mtd1"), ""},
  };
  for (const Case& c : cases) {
    SetCmdline(c.cmdline);
    Outcome out = Write(true, c.target, frame::kStorageNand);
    EXPECT_EQ(out.result, 0) << c.cmdline << " " << c.target;
    // An assertion rather than an expectation, because the next lines index both commands.
    ASSERT_EQ(out.argv.size(), 2u) << c.cmdline << " " << c.target;
    EXPECT_EQ(out.argv[0], (Words{"/tmp/busybox", "flash_eraseall", c.target}));
    EXPECT_EQ(out.argv[1], c.write) << c.cmdline << " " << c.target;
    // The whole console text is compared, so an additional or reordered line fails the test. With
    // an empty mark the write command follows the erase command directly.
    std::string expected = std::string("Begin write flash, mtd:") + c.target + "\n/tmp/busybox flash_eraseall " +
                           c.target + "\n" + c.console_mark + frame::JoinWords(c.write) + "\nWrite flash over.\n";
    EXPECT_EQ(out.console, expected) << c.cmdline << " " << c.target;
  }
}

TEST_F(FlashWriterTest, NandTvConfigurationIsAUbiVolumeAndSetsSyncMmap) {
  ASSERT_EQ(frame::SelectDeviceProfile(6, 23), 0);  // the profile with a TV configuration slot
  SetCmdline("rootfstype=ubifs");
  flash_.Fill("/dev/ubi0_0", std::string(0x100000, '\xff'));  // the volume bounds the write
  Outcome out = Write(true, "/dev/mtd9", frame::kStorageNand, 0);
  ASSERT_EQ(out.argv.size(), 2u);
  EXPECT_EQ(out.argv[1], (Words{"/usr/sbin/ubiupdatevol", "/dev/ubi0_0", "--skip", "8192", "-s", "5000",
                                "/mnt/usb dir/Program.bin"}));
  // The nvram driver is absent here: the setting is reported and ignored.
  EXPECT_NE(out.console.find("MTD_BOOTLOAD\n"), std::string::npos);
  EXPECT_NE(out.console.find("open /dev/hal_nvram"), std::string::npos);
  EXPECT_EQ(out.result, 0);
}

// The same partition is treated differently by the two entry points: an image removes the runtime
// files and leaves the flash alone, while a whole file erases the partition and writes nothing
// after it.
TEST_F(FlashWriterTest, NandConfigurationClearsTheRuntimeConfiguration) {
  SetCmdline("rootfstype=jffs2");
  Outcome image = Write(true, "/dev/mtd3", frame::kStorageNand);
  EXPECT_EQ(image.result, 0);
  EXPECT_TRUE(image.argv.empty());  // no erase, no write
  EXPECT_EQ(image.shell, (std::vector<std::string>{"rm -rf /var/runtime/*"}));
  EXPECT_EQ(image.console, "Begin write flash, mtd:/dev/mtd3\nrm -rf /var/runtime/*.\n");

  Outcome file = Write(false, "/dev/mtd3", frame::kStorageNand);
  EXPECT_EQ(file.result, 0);
  // Comparing the full list shows that the erase is the one command run, although the call carries
  // a source and a length of 5000.
  EXPECT_EQ(file.argv, (std::vector<Words>{{"/bin/busybox", "flash_eraseall", "/dev/mtd3"}}));
  EXPECT_NE(file.console.find("Write flash over.\n"), std::string::npos);
}

// The erase goes through /bin/busybox here, not the /tmp copy that image writes use. The target
// alone picks the form: mtd5 gets "-o" even under ubifs, and mtd1 gets "-p" rather than the boot
// program.
TEST_F(FlashWriterTest, WholeFileWritesUseTheDeviceBusyboxAndTwoNandForms) {
  SetCmdline("rootfstype=ubifs");  // not consulted for whole files
  Outcome program = Write(false, "/dev/mtd5", frame::kStorageNand);
  ASSERT_EQ(program.argv.size(), 2u);
  EXPECT_EQ(program.argv[0], (Words{"/bin/busybox", "flash_eraseall", "/dev/mtd5"}));
  EXPECT_EQ(program.argv[1],
            (Words{"/usr/sbin/nandwrite", "-o", "/dev/mtd5", "-g", "0", "-l", "5000", "-m", "/tmp/uImage"}));
  // Neither MTD_PROGRAM nor MTD_BOOTLOAD is printed for whole files, even where "-o" is used.
  EXPECT_EQ(program.console.find("MTD_"), std::string::npos);
  Outcome loader = Write(false, "/dev/mtd1", frame::kStorageNand);
  EXPECT_EQ(loader.argv[1],
            (Words{"/usr/sbin/nandwrite", "-p", "/dev/mtd1", "-g", "0", "-l", "5000", "-m", "/tmp/uImage"}));
  // Looks at the raw record, because Outcome has already dropped the "pipe:" entries. Write
  // empties that record first, so this covers the loader write just made.
  EXPECT_TRUE(std::none_of(processes_.shell_commands.begin(), processes_.shell_commands.end(),
                           [](const std::string& c) { return c == "pipe:cat /proc/cmdline"; }));
}

// An image for mtd4 is copied to mtd0, the whole chip, at the layout's address, since 0x16C0000 is
// 23855104. The partition that was asked for shows up only in the console line. No separate erase
// command is issued.
TEST_F(FlashWriterTest, NorCopiesIntoTheWholeChipOrTheTarget) {
  ASSERT_EQ(frame::SelectDeviceProfile(3, 23), 0);
  SetCmdline("rootfstype=jffs2");
  Outcome image = Write(true, "/dev/mtd4", frame::kStorageNor);
  EXPECT_EQ(image.argv, (std::vector<Words>{{"/tmp/busybox", "flashcp", "-g", "8192", "-l", "5000", "-o", "23855104",
                                             "/mnt/usb dir/Program.bin", "/dev/mtd0"}}));
  EXPECT_NE(image.console.find("cmd /tmp/busybox flashcp -g 8192 -l 5000 -o 23855104 /mnt/usb dir/Program.bin "
                               "/dev/mtd0, part /dev/mtd4\n"),
            std::string::npos);
  Outcome config = Write(true, "/dev/mtd3", frame::kStorageNor);
  EXPECT_EQ(config.shell, (std::vector<std::string>{"rm -rf /var/runtime/*"}));
  EXPECT_NE(config.console.find("Write flash over.\n"), std::string::npos);

  // A whole file goes to the start of the partition's own device: the layout's
  // offset is a chip address, valid only on the whole-chip device.
  Outcome file = Write(false, "/dev/mtd4", frame::kStorageNor);
  EXPECT_EQ(file.argv, (std::vector<Words>{{"/bin/busybox", "flashcp", "-g", "0", "-l", "5000", "-o", "0",
                                            "/tmp/uImage", "/dev/mtd4"}}));
  Outcome chip_file = Write(false, "/dev/mtd0", frame::kStorageNor);
  // With mtd0 itself as the target the chip address is meaningful, so it is kept, unlike in the
  // mtd4 case above.
  EXPECT_EQ(chip_file.argv, (std::vector<Words>{{"/bin/busybox", "flashcp", "-g", "0", "-l", "5000", "-o", "23855104",
                                                 "/tmp/uImage", "/dev/mtd0"}}));
  Outcome file_config = Write(false, "/dev/mtd3", frame::kStorageNor);
  // As on NAND, a whole file for the configuration partition leads to an erase with no copy after
  // it.
  EXPECT_EQ(file_config.argv, (std::vector<Words>{{"/bin/busybox", "flash_eraseall", "/dev/mtd3"}}));
}

// Length 0 counts as success: the result is 0 and the closing message is printed, but no command
// runs.
TEST_F(FlashWriterTest, EmptyNorAndEmmcComponentsWriteNothing) {
  // "flashcp -l 0" would copy the whole package onto the chip, dd the package's
  // head onto the partition.
  struct Board {
    int32_t profile;
    int32_t kind;
    const char* kernel;
    const char* config;
    const char* clear;
  } boards[] = {{12, frame::kStorageNor, "/dev/mtd4", "/dev/mtd3", "rm -rf /var/runtime/*"},
                {16, frame::kStorageEmmc, "/dev/mmcblk0p4", "/dev/mmcblk0p3", "rm -rf /var/runtime/*"}};
  for (const Board& b : boards) {
    ASSERT_EQ(frame::SelectDeviceProfile(b.profile, 23), 0);
    SetCmdline("rootfstype=jffs2");
    // Both entry points need the check, since each builds its own copy command.
    for (bool image : {true, false}) {
      SCOPED_TRACE(testing::Message() << b.kernel << (image ? " image" : " file"));
      Outcome out = Write(image, b.kernel, b.kind, 0xA00000, nullptr, 0);
      EXPECT_EQ(out.result, 0);
      EXPECT_TRUE(out.argv.empty());
      EXPECT_TRUE(out.shell.empty());
      EXPECT_NE(out.console.find(std::string("image for ") + b.kernel + " is empty, nothing to write\n"),
                std::string::npos);
      EXPECT_NE(out.console.find("Write flash over.\n"), std::string::npos);
    }
    // The configuration is still cleared: it carries no image.
    Outcome config = Write(true, b.config, b.kind, 0x100000, nullptr, 0);
    // at() throws if nothing was run, so a missing clear command fails the test instead of reading
    // past an empty list.
    EXPECT_EQ(config.shell.at(0), b.clear);
  }
}

TEST_F(FlashWriterTest, EmmcCopiesWholeMegabytesWithDd) {
  ASSERT_EQ(frame::SelectDeviceProfile(11, 23), 0);
  SetCmdline("rootfstype=ext4");
  // The count is the partition's whole megabytes, or its bytes when the component
  // reaches into a last part of a megabyte; a component larger than its partition
  // is refused before anything runs.
  struct Case {
    int32_t size;
    uint32_t length;
    // A size of 0xA00000 is 10 MiB, hence count=10 even for 5000 bytes. A size of 0x1080000 is
    // 16.5 MiB: a component of up to 0x1000000 bytes fits in the 16 whole megabytes, and one byte
    // more switches to count=17301504, the full size in bytes, with count_bytes added. One byte
    // beyond 0x1080000 is refused, and so is anything but an empty component when the size is 0.
    const char* operands;  // nullptr: refused
  } cases[] = {
      {0xA00000, 5000, "count=10 skip=8192 iflag=skip_bytes"},
      {0x1080000, 5000, "count=16 skip=8192 iflag=skip_bytes"},
      {0x1080000, 0x1000000, "count=16 skip=8192 iflag=skip_bytes"},
      {0x1080000, 0x1000001, "count=17301504 skip=8192 iflag=skip_bytes,count_bytes"},
      {0x1080000, 0x1080000, "count=17301504 skip=8192 iflag=skip_bytes,count_bytes"},
      {0x1080000, 0x1080001, nullptr},
      {0xA00000, 0xA00001, nullptr},
      {0, 5000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.size << " " << c.length);
    Outcome out = Write(true, "/dev/mmcblk0p7", frame::kStorageEmmc, c.size, nullptr, c.length);
    if (c.operands == nullptr) {
      EXPECT_EQ(out.result, -1);
      EXPECT_TRUE(out.shell.empty());
      // The refusal names the target, and the closing success message must be absent.
      EXPECT_NE(out.console.find("does not fit in /dev/mmcblk0p7"), std::string::npos);
      EXPECT_EQ(out.console.find("Write flash over."), std::string::npos);
      continue;
    }
    EXPECT_EQ(out.result, 0);
    // The copy is followed by two syncs and the cache drop; the assertion guards the indexing
    // below.
    ASSERT_GE(out.shell.size(), 4u);
    // This command passes through a shell, so the path with a space has to be in quotes. The block
    // size stays 1M while iflag=skip_bytes makes the skip count bytes, which lets the copy start
    // at 8192.
    EXPECT_EQ(out.shell[0], std::string("dd if='/mnt/usb dir/Program.bin' of='/dev/mmcblk0p7' bs=1M ") + c.operands);
    EXPECT_EQ(std::vector<std::string>(out.shell.begin() + 1, out.shell.end()),
              (std::vector<std::string>{"sync", "sync", "echo 1 > /proc/sys/vm/drop_caches"}));
  }
  // Whole files go through the eMMC write program except for the four dd slots.
  Outcome slot_other = Write(false, "/dev/mmcblk0p3", frame::kStorageEmmc, 0x80000);
  // The operands are the source, its offset, the length (0x1388 is 5000), the flash offset and the
  // partition size, in hexadecimal. The target device is not among them.
  EXPECT_EQ(slot_other.shell[0], "/var/cmdtmp/mmcwrite '/tmp/uImage' 0x0 0x1388 0x16c0000 0x80000");
  EXPECT_NE(slot_other.console.find("update CMD is /var/cmdtmp/mmcwrite"), std::string::npos);
  Outcome kernel_file = Write(false, "/dev/mmcblk0p7", frame::kStorageEmmc, 0xA00000);
  // A whole file on a dd slot uses the same megabyte count as an image but starts at byte 0.
  EXPECT_EQ(kernel_file.shell[0], "dd if='/tmp/uImage' of='/dev/mmcblk0p7' bs=1M count=10 skip=0 iflag=skip_bytes");
}

TEST_F(FlashWriterTest, EmmcNamedPartitionFallsBackToItsOwnDevice) {
  ASSERT_EQ(frame::SelectDeviceProfile(16, 23), 0);
  SetCmdline("rootfstype=ext4");
  // No "/dev/hal_misc" on this machine: the lookup fails and the slot's device is used.
  Outcome out = Write(true, "/dev/mmcblk0p15", frame::kStorageEmmc, 0x100000);
  // A size of 0x100000 is exactly one megabyte, hence count=1. The failed name lookup does not
  // affect the result.
  EXPECT_EQ(out.shell[0],
            "dd if='/mnt/usb dir/Program.bin' of='/dev/mmcblk0p15' bs=1M count=1 skip=8192 iflag=skip_bytes");
  EXPECT_EQ(out.result, 0);
  // The key has to equal the dd line character for character; otherwise the fake would not apply
  // the failure to it.
  processes_
      .shell_exit["dd if='/mnt/usb dir/Program.bin' of='/dev/mmcblk0p15' bs=1M count=1 skip=8192 iflag=skip_bytes"] = {
      1};
  Outcome failed = Write(true, "/dev/mmcblk0p15", frame::kStorageEmmc, 0x100000);
  EXPECT_EQ(failed.result, -1);
  // An eMMC copy gets one attempt, whereas NAND and NOR writes get ten. The syncs and the cache
  // drop run only after a successful copy.
  EXPECT_EQ(failed.shell.size(), 1u);  // no retry, no sync
  EXPECT_NE(failed.console.find("update /dev/mmcblk0p15 failed!\n"), std::string::npos);
}

TEST_F(FlashWriterTest, NandWritesAreRetriedTenTimes) {
  SetCmdline("rootfstype=jffs2");
  const std::string write = "/usr/sbin/nandwrite -p /dev/mtd4 -g 8192 -l 5000 -m /mnt/usb dir/Program.bin";
  processes_.argv_exit[write] = {1};
  Outcome out = Write(true, "/dev/mtd4", frame::kStorageNand);
  EXPECT_EQ(out.result, -1);
  EXPECT_EQ(out.argv.size(), 20u);  // ten attempts, each erasing first
  EXPECT_EQ(clock_.sleeps, std::vector<unsigned>(9, 1000));
  EXPECT_NE(out.console.find("NAND flash write failed[0].\n"), std::string::npos);
  EXPECT_NE(out.console.find("NAND flash write failed[9].\nNAND flash write final failed.\n"), std::string::npos);
  EXPECT_EQ(out.console.find("Write flash over."), std::string::npos);

  clock_.sleeps.clear();
  processes_.argv_exit[write] = {1, 1, 0};
  Outcome third = Write(true, "/dev/mtd4", frame::kStorageNand);
  EXPECT_EQ(third.result, 0);
  EXPECT_EQ(third.argv.size(), 6u);
  EXPECT_EQ(clock_.sleeps, std::vector<unsigned>(2, 1000));
}

// The erase program's own status, 3, is passed on rather than replaced by -1, and the write is not
// attempted on a chip that may not be blank.
TEST_F(FlashWriterTest, AFailedEraseIsReturnedWithoutRetry) {
  SetCmdline("rootfstype=jffs2");
  processes_.argv_exit["/tmp/busybox flash_eraseall /dev/mtd5"] = {3};
  Outcome out = Write(true, "/dev/mtd5", frame::kStorageNand);
  EXPECT_EQ(out.result, 3);
  EXPECT_EQ(out.argv.size(), 1u);
  EXPECT_TRUE(clock_.sleeps.empty());
  EXPECT_NE(out.console.find("Erase flash failed.\n"), std::string::npos);
}

TEST_F(FlashWriterTest, NandWriteThatBreaksTheWordLimitsErasesNothing) {
  // The source path is one word of the write command: 63 characters fit, 64 do not.
  const std::string fits = "/mnt/" + std::string(63 - 5 - 12, 'd') + "/Program.bin";
  const std::string too_long = "/mnt/" + std::string(64 - 5 - 12, 'd') + "/Program.bin";
  ASSERT_EQ(fits.size(), 63u);
  ASSERT_EQ(too_long.size(), 64u);
  struct Case {
    const char* name;
    bool image;
    const char* cmdline;
    const char* target;
    std::size_t source_word;  // the source's position in the write command
  } cases[] = {
      {"package image, -p form", true, "rootfstype=jffs2", "/dev/mtd4", 8},
      {"package image, boot volume form", true, "rootfstype=ubifs", "/dev/mtd1", 6},
      {"whole file, -o form", false, "rootfstype=jffs2", "/dev/mtd5", 8},
  };
  flash_.Fill(fits, Pattern(20000, 7));
  for (const Case& c : cases) {
    SetCmdline(c.cmdline);
    Outcome refused = Write(c.image, c.target, frame::kStorageNand, 0xA00000, too_long.c_str());
    EXPECT_EQ(refused.result, -1) << c.name;
    EXPECT_TRUE(refused.argv.empty()) << c.name;  // neither the erase nor the write ran
    EXPECT_TRUE(clock_.sleeps.empty()) << c.name;
    const std::string reason = "Invalid argument: arg num " + std::to_string(c.source_word) + " arg len 64\n";
    EXPECT_NE(refused.console.find(reason), std::string::npos) << c.name << refused.console;
    EXPECT_NE(refused.console.find("NAND flash write final failed.\n"), std::string::npos) << c.name;
    EXPECT_EQ(refused.console.find("flash_eraseall"), std::string::npos) << c.name;
    EXPECT_EQ(refused.console.find("Write flash over."), std::string::npos) << c.name;

    Outcome written = Write(c.image, c.target, frame::kStorageNand, 0xA00000, fits.c_str());
    EXPECT_EQ(written.result, 0) << c.name;
    ASSERT_EQ(written.argv.size(), 2u) << c.name;
    EXPECT_EQ(written.argv[1].back(), fits) << c.name;
  }
}

// NOR has no erase command of its own, so the ten recorded commands are all copy attempts. Its
// messages add the exit status in brackets after the attempt's number, which NAND messages do not.
TEST_F(FlashWriterTest, NorWritesAreRetriedWithNumberedMessages) {
  ASSERT_EQ(frame::SelectDeviceProfile(3, 23), 0);
  SetCmdline("rootfstype=jffs2");
  processes_.argv_exit["/tmp/busybox flashcp -g 8192 -l 5000 -o 23855104 /mnt/usb dir/Program.bin /dev/mtd0"] = {1};
  Outcome out = Write(true, "/dev/mtd4", frame::kStorageNor);
  EXPECT_EQ(out.result, -1);
  EXPECT_EQ(out.argv.size(), 10u);
  EXPECT_EQ(clock_.sleeps.size(), 9u);
  EXPECT_NE(out.console.find("NOR flash write failed[9] error [1]\nNOR flash write final failed.\n"),
            std::string::npos);
}

// A null and an empty target are both refused, and for the null one not even the opening "Begin
// write flash" line is printed.
TEST_F(FlashWriterTest, ACallWithoutTargetIsRefusedBeforeAnythingRuns) {
  Outcome out = Write(true, nullptr, frame::kStorageNand);
  EXPECT_EQ(out.result, -1);
  EXPECT_TRUE(out.argv.empty());
  EXPECT_TRUE(out.shell.empty());
  EXPECT_EQ(out.console, "");
  EXPECT_EQ(Write(false, "", frame::kStorageNand).result, -1);
}

}  // namespace
}  // namespace flash
