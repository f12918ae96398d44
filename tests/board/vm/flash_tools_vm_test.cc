// flashcp, flash_eraseall and the boot environment on the VM board's real MTD
// devices: the kernel's nandsim (NAND partitions mtd1-mtd7) and mtdram (mtd8).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "board/vm/vm_board.h"

namespace board {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the flash commands of the update program and a small boot environment probe against the
// kernel's simulated flash, then checks exit status, messages and the bytes read back from the
// devices. Where erased, written and untouched areas must be told apart, a test first gives the
// flash known contents. Pattern and Blank supply the expected bytes; EnvCopy builds environment
// copies with a matching CRC, and ValidUnder decides afterwards over which length a copy is valid.
// The environment tests share a fixture that installs the probe before the test body runs.
constexpr uint32_t kBlock = 0x20000;
constexpr int kRamMtd = 8;
constexpr int kEnvMtd = 2;
constexpr int kBackupEnvMtd = 7;
// An environment's size includes its four CRC bytes. Both sizes count from the start of the
// partition, so a copy can be tested against either: 0x20000 is one erase block, 0x80000 is four.
constexpr uint32_t kSmallEnv = 0x20000;
constexpr uint32_t kLargeEnv = 0x80000;
constexpr const char* kUpdate = "/usr/bin/update";
constexpr const char* kProbe = "/usr/bin/bootenv_vm_probe";

// The odd factor 131 steps through all 256 byte values, and i / 509 shifts the sequence every 509
// bytes. Without that shift the bytes would repeat every 256, and a chunk written 8192 bytes off
// would go unnoticed; with it such bytes differ by 16 or 17.
std::string Pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131U + i / 509U + seed) & 0xFFU);
  return bytes;
}

std::string Blank(std::size_t size) {
  return std::string(size, '\xff');
}

// ---------------------------------------------------------------------------
// flashcp

TEST(VmFlashcp, CopiesFileRangesOntoTheRamDevice) {
  VmBoard vm;
  const std::string image = Pattern(0x30100, 1);
  vm.WriteFile("/tmp/image.bin", image);
  // Old contents: zeros over the first 0x180000 bytes, so that erased bytes show.
  ASSERT_EQ(vm.Shell("dd if=/dev/zero of=/dev/mtd8 bs=131072 count=12 2>/dev/null").status, 0);
  auto flashcp = [&](std::vector<std::string> options) {
    std::vector<std::string> args{kUpdate, "flashcp"};
    args.insert(args.end(), options.begin(), options.end());
    return vm.Run(args);
  };

  // One byte: one whole erase block.
  RunResult one = flashcp({"-l", "1", "-o", "0x20000", "/tmp/image.bin", "/dev/mtd8"});
  EXPECT_EQ(one.status, 0) << one.err;
  // Sizes are shown in whole kilobytes, so one byte counts as 0 and the percentage is printed as
  // 0.
  EXPECT_EQ(one.out, "\rErasing block: 1/1 (100%) \n\rWriting kb: 0/0 (0%) \n\rVerifying kb: 0/0 (0%) \n");
  // Reading the neighbours too proves that the erase hit exactly one block: both still hold the
  // zeros from dd.
  EXPECT_EQ(vm.ReadMtd(kRamMtd, 0, 3 * kBlock),
            std::string(kBlock, '\0') + image.substr(0, 1) + Blank(kBlock - 1) + std::string(kBlock, '\0'));

  // 20000 bytes from file offset 100: two full chunks and a short one.
  RunResult ranged = flashcp({"-g", "100", "-l", "20000", "-o", "0x60000", "/tmp/image.bin", "/dev/mtd8"});
  EXPECT_EQ(ranged.status, 0) << ranged.err;
  // Each step is printed before its chunk, so the line stops short of 100%. The percentage comes
  // from the rounded kilobytes: 8 * 100 / 19 is 42, whereas 8192 of 20000 bytes would give 40.
  EXPECT_EQ(ranged.out,
            "\rErasing block: 1/1 (100%) \n"
            "\rWriting kb: 0/19 (0%) \rWriting kb: 8/19 (42%) \rWriting kb: 16/19 (84%) \n"
            "\rVerifying kb: 0/19 (0%) \rVerifying kb: 8/19 (42%) \rVerifying kb: 16/19 (84%) \n");
  // The 16 extra bytes belong to the block at 0x80000, still zero here because the next copy has
  // not yet run.
  EXPECT_EQ(vm.ReadMtd(kRamMtd, 0x60000, kBlock + 16),
            image.substr(100, 20000) + Blank(kBlock - 20000) + std::string(16, '\0'));

  // Exactly three chunks, the length in hexadecimal.
  RunResult exact = flashcp({"-l", "0x6000", "-o", "0x80000", "/tmp/image.bin", "/dev/mtd8"});
  EXPECT_EQ(exact.status, 0) << exact.err;
  EXPECT_THAT(exact.out, HasSubstr("\rWriting kb: 0/24 (0%) \rWriting kb: 8/24 (33%) \rWriting kb: 16/24 (66%) \n"));
  EXPECT_EQ(vm.ReadMtd(kRamMtd, 0x80000, kBlock), image.substr(0, 0x6000) + Blank(kBlock - 0x6000));

  // The whole file across two erase blocks.
  RunResult whole = flashcp({"-o", "0xA0000", "/tmp/image.bin", "/dev/mtd8"});
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_THAT(whole.out, HasSubstr("\rErasing block: 1/2 (50%) \rErasing block: 2/2 (100%) \n"));
  EXPECT_EQ(vm.ReadMtd(kRamMtd, 0xA0000, 2 * kBlock), image + Blank(2 * kBlock - image.size()));
}

TEST(VmFlashcp, FailuresOnTheRamDevice) {
  VmBoard vm;
  const std::string image = Pattern(0x30100, 2);
  vm.WriteFile("/tmp/image.bin", image);
  vm.WriteFile("/tmp/plain.img", std::string(0x40000, '\0'));
  ASSERT_EQ(vm.Shell("dd if=/dev/zero of=/dev/mtd8 bs=131072 count=1 2>/dev/null").status, 0);

  // The driver refuses an erase that does not start on a block boundary.
  RunResult unaligned = vm.Run({kUpdate, "flashcp", "-l", "16", "-o", "0x100", "/tmp/image.bin", "/dev/mtd8"});
  EXPECT_EQ(unaligned.status, 1);
  // The progress text goes out before the erase request, so it shows 100% without a line end
  // although the erase failed.
  EXPECT_EQ(unaligned.out, "\rErasing block: 1/1 (100%) ");
  EXPECT_EQ(unaligned.err, "update: erase error at 0x100 on /dev/mtd8 (error Invalid argument)\n");
  EXPECT_EQ(vm.ReadMtd(kRamMtd, 0, kBlock), std::string(kBlock, '\0'));

  // A file offset without a length reads past the end of the file, after erasing.
  RunResult past_end = vm.Run({kUpdate, "flashcp", "-g", "10", "-o", "0x100000", "/tmp/image.bin", "/dev/mtd8"});
  EXPECT_EQ(past_end.status, 1);
  // The length stays the file's 0x30100 bytes although 10 are skipped. 24 chunks of 8192 can be
  // read, then 246 bytes are left where 256 are wanted.
  EXPECT_EQ(past_end.err, "update: short read\n");
  EXPECT_THAT(past_end.out, HasSubstr("\rErasing block: 2/2 (100%) \n"));
  // The first chunk is on the device by then: a failed copy is not rolled back.
  EXPECT_EQ(vm.ReadMtd(kRamMtd, 0x100000, 8192), image.substr(10, 8192));

  RunResult usage = vm.Run({kUpdate, "flashcp", "-v", "/tmp/image.bin", "/dev/mtd8"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err, "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n");

  RunResult plain = vm.Run({kUpdate, "flashcp", "/tmp/image.bin", "/tmp/plain.img"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.err, "update: /tmp/plain.img is not a MTD flash device\n");

  RunResult missing = vm.Run({kUpdate, "flashcp", "/tmp/none.bin", "/dev/mtd8"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "update: can't open '/tmp/none.bin' (error No such file or directory)\n");
}

// ---------------------------------------------------------------------------
// flash_eraseall

TEST(VmFlashEraseall, NandPartitionWithABadBlockAt0x20000) {
  VmBoard vm;
  constexpr int kConfig = 3;
  // Block 1 starts at 0x20000. The writes below leave it out and fill the blocks on both sides of
  // it and the last one, so an erase that ended at the bad block or one block early would show.
  vm.BadBlock(kConfig, 1);
  const uint64_t size = VmFlashDevice(kConfig).size;
  ASSERT_TRUE(vm.WriteMtd(kConfig, 0, std::string(kBlock, 'A')));
  ASSERT_TRUE(vm.WriteMtd(kConfig, 2 * kBlock, std::string(2 * kBlock, 'B')));
  ASSERT_TRUE(vm.WriteMtd(kConfig, size - kBlock, std::string(kBlock, 'E')));
  ASSERT_TRUE(vm.WriteMtd(4, 0, std::string(kBlock, 'K')));  // the next partition

  RunResult run = vm.Run({kUpdate, "flash_eraseall", "/dev/mtd3"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Position 0 makes rfind look at the start of the text alone, so this is a prefix check. Block 1
  // gets the skip message in place of a progress step; 0x40000 of 0x1000000 bytes is 1.56%, cut to
  // 1.
  EXPECT_EQ(run.out.rfind("\rErasing 128 Kibyte @ 0 -  0% complete."
                          "update: \nSkipping bad block at 0x00020000\n"
                          "\rErasing 128 Kibyte @ 40000 -  1% complete.",
                          0),
            0U)
      << run.out.substr(0, 200);
  EXPECT_THAT(run.out, HasSubstr("\rErasing 128 Kibyte @ 800000 - 50% complete."));
  EXPECT_THAT(run.out, ::testing::EndsWith(".\rErasing 128 Kibyte @ 1000000 - 100% complete.\n"));

  std::string after = vm.ReadMtd(kConfig);
  ASSERT_EQ(after.size(), size);
  after.replace(kBlock, kBlock, Blank(kBlock));  // the bad block is not looked at
  EXPECT_TRUE(after == Blank(size)) << "a good block was left unerased";
  EXPECT_EQ(vm.IsBadBlock(kConfig, 1), 1);
  EXPECT_EQ(vm.ReadMtd(4, 0, kBlock), std::string(kBlock, 'K'));
}

TEST(VmFlashEraseall, RamDeviceIsErasedCompletelyAndOtherNodesAreRefused) {
  VmBoard vm;
  // 64 blocks of 128 KiB cover the whole 8 MiB device, so a block missed by the erase would show
  // as zeros.
  ASSERT_EQ(vm.Shell("dd if=/dev/zero of=/dev/mtd8 bs=131072 count=64 2>/dev/null").status, 0);
  vm.WriteFile("/tmp/plain.img", std::string(0x40000, '\0'));

  // mtdram has no bad blocks: every block is asked about and erased.
  RunResult ram = vm.Run({kUpdate, "flash_eraseall", "/dev/mtd8"});
  EXPECT_EQ(ram.status, 0) << ram.err;
  EXPECT_THAT(ram.out, Not(HasSubstr("Skipping")));
  EXPECT_THAT(ram.out, HasSubstr("\rErasing 128 Kibyte @ 7e0000 - 98% complete."));
  EXPECT_TRUE(vm.ReadMtd(kRamMtd) == Blank(VmFlashDevice(kRamMtd).size)) << "a block was left unerased";

  RunResult plain = vm.Run({kUpdate, "flash_eraseall", "/tmp/plain.img"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, "update: /tmp/plain.img: not a char device\n");
  EXPECT_EQ(vm.ReadFile("/tmp/plain.img"), std::string(0x40000, '\0'));

  // A character device of another driver does not answer MEMGETINFO.
  RunResult null = vm.Run({kUpdate, "flash_eraseall", "/dev/null"});
  // /dev/null passes the character device check that stopped the plain file, so this reaches the
  // driver's own answer.
  EXPECT_EQ(null.status, 1);
  EXPECT_EQ(null.err, "update: ioctl 0x80204d01 failed (error Inappropriate ioctl for device)\n");

  RunResult missing = vm.Run({kUpdate, "flash_eraseall"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "update: can't open '(null)' (error Bad address)\n");
}

// ---------------------------------------------------------------------------
// Boot environment

uint32_t StoredCrc(const std::string& copy) {
  // The CRC lies lowest byte first: 78 56 34 12 is 0x12345678. The cast to uint8_t has to come
  // first, as a plain char may be signed and a byte from 0x80 up would then fill the upper bits
  // with ones.
  return static_cast<uint32_t>(static_cast<uint8_t>(copy[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(copy[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(copy[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(copy[3])) << 24;
}

// Leaves out the four bytes that hold the CRC itself. The copy must have at least env_size bytes;
// ValidUnder checks that before it calls here.
uint32_t ComputedCrc(const std::string& copy, uint32_t env_size) {
  return static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(copy.data()) + 4, env_size - 4));
}

// The size test stands first so that a short read counts as invalid and no CRC is taken beyond the
// end of the string.
bool ValidUnder(const std::string& copy, uint32_t env_size) {
  return copy.size() >= env_size && StoredCrc(copy) == ComputedCrc(copy, env_size);
}

// An environment copy of the partition's size whose CRC is valid over env_size.
std::string EnvCopy(unsigned seed, uint32_t env_size) {
  // The pattern fills the whole 512 KiB whatever env_size is, so a CRC over one size does not
  // match the other.
  std::string copy = Pattern(kLargeEnv, seed);
  // The length 50 (12 + 16 + 22) is given because the text contains zero bytes; without it the
  // string would end after "bootdelay=1".
  const std::string pairs("bootdelay=1\0baudrate=115200\0bootcmd=run boot_nand\0", 50);
  copy.replace(4, pairs.size(), pairs);
  uint32_t crc = ComputedCrc(copy, env_size);
  for (int i = 0; i < 4; ++i) copy[i] = static_cast<char>(crc >> (8 * i));
  return copy;
}

class VmBootEnv : public testing::Test {
 protected:
  VmBootEnv() { vm_.InstallProgram(kProbe, BOOTENV_VM_PROBE); }
  // Puts both copies on the flash.
  void PutCopies(const std::string& env, const std::string& backup) {
    ASSERT_TRUE(vm_.WriteMtd(kEnvMtd, 0, env));
    ASSERT_TRUE(vm_.WriteMtd(kBackupEnvMtd, 0, backup));
  }
  VmBoard vm_;
};

TEST_F(VmBootEnv, CheckEnvUpdateReadsTheBoardFacts) {
  struct Case {
    const char* board_type;
    const char* uboot_rev;
    const char* inner;
    const char* image;
    const char* out;
  };
  // The second and third rows differ in the revision alone and enclose the limit: characters 2-3
  // are compared as text, so "57" is below "58" and asks for an update, while "58" does not. An
  // empty fact reads as "Unknown".
  const Case cases[] = {
      {"", "", "TKSLV300R003B03", "V2.22.14", "Image need to update env\nCheckEnvUpdate 1\n"},
      {"", "V157xx\n", "TKSLV300R003B03", "V2.22.15", "Local need to update env\nCheckEnvUpdate 1\n"},
      {"", "V158xx\n", "TKSLV300R003B03", "V2.22.15", "CheckEnvUpdate 0\n"},
      {"", "", "RKSLV300R001B11_01", "V2.22.15", "CheckEnvUpdate 0\n"},  // "Unknown": "kn" > "58"
      {"KSL-Q410-R16@64-B\n", "V101\n", "TKSLV300R003B03", "V2.22.14", "CheckEnvUpdate 0\n"},
      {"KSL-Q400\n", "V101\n", "TKSLV300R003B02", "V2.22.14", "CheckEnvUpdate 0\n"},
  };
  for (const Case& c : cases) {
    vm_.Fact("board_type", c.board_type).Fact("uboot_rev", c.uboot_rev);
    RunResult run = vm_.Run({kProbe, "check", c.inner, c.image});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out) << c.inner << " " << c.image << " " << c.uboot_rev;
  }
}

TEST_F(VmBootEnv, RewritesBothCopiesOverTheImageSize) {
  struct Case {
    const char* image;
    uint32_t env_size;  // the image's
    uint32_t old_size;  // the running boot loader's
  };
  // One pass shrinks the covered length from 512 to 128 KiB and the other extends it; the image
  // version selects the new length.
  for (const Case& c : {Case{"V2.22.15", kSmallEnv, kLargeEnv}, Case{"V2.22.14", kLargeEnv, kSmallEnv}}) {
    const std::string env = EnvCopy(3, c.old_size);
    const std::string backup = EnvCopy(4, c.old_size);
    PutCopies(env, backup);

    RunResult run = vm_.Run({kProbe, "rewrite", c.image});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "UpdateEnvCrc 0\n");
    for (const auto& [mtd, before] : {std::pair{kEnvMtd, env}, std::pair{kBackupEnvMtd, backup}}) {
      std::string after = vm_.ReadMtd(mtd);
      ASSERT_EQ(after.size(), before.size());
      EXPECT_TRUE(after.compare(4, std::string::npos, before, 4, std::string::npos) == 0)
          << "mtd" << mtd << " changed beyond its CRC";
      EXPECT_EQ(StoredCrc(after), ComputedCrc(before, c.env_size)) << "mtd" << mtd << " " << c.image;
    }
  }
}

// A power cut can stop the rewrite after any erase or write. The probe stops with
// SIGKILL at each of those points in turn (the flash of this machine does not
// survive a reboot, and an MTD erase or synchronous write is complete on the chip
// when it returns, so the chip holds what a cut there would leave); the copies are
// then read from the chip.
TEST_F(VmBootEnv, PowerCutAtEveryStepLeavesOneValidCopy) {
  struct Cut {
    const char* point;
    // A process ended by SIGKILL is reported as 128 + 9 = 137; the run to the end gives 0.
    int status;
    bool env_new;  // the environment copy is valid over the new size
    bool backup_old;
    bool backup_new;
  };
  // The environment copy is finished before the backup is erased. That order keeps one copy valid:
  // while the first is blank the backup still has its old CRC, and when the backup is blank the
  // first already has its new one.
  const Cut cuts[] = {
      {"after-erase-1", 137, false, true, false},
      {"after-write-1", 137, true, true, false},
      {"after-erase-2", 137, true, false, false},
      {"", 0, true, false, true},  // after the second write: the end
  };
  for (const Cut& cut : cuts) {
    // The running boot loader's copies: valid over 512 KiB; the image uses 128 KiB.
    PutCopies(EnvCopy(5, kLargeEnv), EnvCopy(6, kLargeEnv));
    std::vector<std::string> args{kProbe, "rewrite", "V2.22.15"};
    if (*cut.point != '\0') args.emplace_back(cut.point);
    RunResult run = vm_.Run(args);
    EXPECT_EQ(run.status, cut.status) << cut.point << ": " << run.err;

    std::string env = vm_.ReadMtd(kEnvMtd);
    std::string backup = vm_.ReadMtd(kBackupEnvMtd);
    bool env_valid = ValidUnder(env, kSmallEnv) || ValidUnder(env, kLargeEnv);
    bool backup_valid = ValidUnder(backup, kSmallEnv) || ValidUnder(backup, kLargeEnv);
    EXPECT_TRUE(env_valid || backup_valid) << "no valid copy " << cut.point;
    EXPECT_EQ(ValidUnder(env, kSmallEnv), cut.env_new) << cut.point;
    EXPECT_EQ(ValidUnder(backup, kLargeEnv), cut.backup_old) << cut.point;
    EXPECT_EQ(ValidUnder(backup, kSmallEnv), cut.backup_new) << cut.point;
  }
}

TEST_F(VmBootEnv, FailedBackupEraseKeepsTheRewrittenEnvironment) {
  vm_.BadBlock(kBackupEnvMtd, 0);  // MEMERASE of the backup copy fails with EIO
  const std::string env = EnvCopy(7, kLargeEnv);
  ASSERT_TRUE(vm_.WriteMtd(kEnvMtd, 0, env));

  RunResult run = vm_.Run({kProbe, "rewrite", "V2.22.15"});
  // The probe exits with 0 after any result it prints; the failure shows in the -1 of its output.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1\nUpdateEnvCrc -1\n");
  EXPECT_TRUE(ValidUnder(vm_.ReadMtd(kEnvMtd), kSmallEnv));
}

TEST_F(VmBootEnv, SetEnvToFlashThroughTheNvramDriver) {
  RunResult set = vm_.Run({kProbe, "nvram", "sync_mmap", "1"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "SetEnvToFlash 0\n");
  std::vector<NvramValue> values = vm_.NvramValues();
  ASSERT_EQ(values.size(), 1U);
  EXPECT_EQ(values[0].name, "sync_mmap");
  EXPECT_EQ(values[0].value, "1");

  vm_.NvramError(EINVAL);
  RunResult refused = vm_.Run({kProbe, "nvram", "sync_mmap", "1"});
  EXPECT_EQ(refused.out, "Failed to set nvram value(1) of sync_mmap, errno(Invalid argument)\nSetEnvToFlash -1\n");

  vm_.Remove("/dev/hal_nvram");
  RunResult missing = vm_.Run({kProbe, "nvram", "sync_mmap", "1"});
  EXPECT_EQ(missing.out, "open /dev/hal_nvram\nSetEnvToFlash -1\n");
  // Still the one value from the first call: neither failed call stored anything.
  EXPECT_EQ(vm_.NvramValues().size(), 1U);
}

}  // namespace
}  // namespace board
