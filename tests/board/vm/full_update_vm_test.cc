// The full two-stage update of the default NAND board on the VM's real MTD devices:
// the installed tool stages the package and relaunches the update tool carried in
// it, which writes the components; the first pass then reboots.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/host_util.h"
#include "board/vm/vm_board.h"
#include "encrypt_command.h"
#include "keys.h"
#include "package/package_layout.h"
#include "package_builder.h"

namespace board {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint32_t kBlock = 0x20000;

struct Images {
  std::string boot_loader = RandomBytes(200 * 1024, 1);
  std::string kernel = RandomBytes(300 * 1024 + 77, 2);
  std::string program = RandomBytes(900 * 1024 + 5, 3);
};

// A package for board "NVR-9" with a newer public version than the board's, and
// this build's update tool as the package's own update tool.
std::string BuildPackage(const std::string& folder, const Images& images, bool with_tool = true, bool encrypted = false,
                         const std::string& pub_version = "B3229P31") {
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::string path = folder + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  pkgtool::BuildSpec spec;
  spec.head.inner_version = "TKSLV300R006B21";
  spec.head.pub_version = pub_version;
  spec.boards = {"NVR-9"};
  spec.components.push_back({0, write("u-boot.bin", images.boot_loader), "u-boot.bin", 0});
  spec.components.push_back({3, write("uImage", images.kernel), "uImage", 0});
  spec.components.push_back({4, write("program.img", images.program), "program.img", 0});
  if (with_tool) spec.components.push_back({8, UpdateBinary(), "update", 0});
  std::string path = folder + "/Program.bin";
  std::string error;
  pkgtool::BuildOptions options;
  if (encrypted) {
    spec.head.key_text = "KEY-7";
    spec.head.marker = "ECI";
    options.transforms.push_back(pkgtool::ComponentEncryption());
  }
  EXPECT_TRUE(pkgtool::BuildPackage(spec, path, options, &error)) << error;
  return ReadHostFile(path).value_or("");
}

// The partition's bytes with the erase block `bad` taken out (the writer skipped it).
std::string WithoutBlock(const std::string& partition, uint32_t bad) {
  std::string copy = partition;
  copy.erase(static_cast<std::size_t>(bad) * kBlock, kBlock);
  return copy;
}

void PrepareBoard(VmBoard& vm) {
  vm.Fact("board_type", "NVR-9\n");
  vm.Fact("uboot_rev", "V107\n");
  vm.VersionFile("PUB:B3229P30\nINN:TKSLV300R006B20\nBUILD:2024-12-31 10:00:00\n");
  vm.Timeout(300);
}

class FullUpdateVm : public ::testing::Test {
 protected:
  std::string Folder() {
    if (folder_.empty()) {
      char pattern[] = "/tmp/update-full-vm-XXXXXX";
      folder_ = mkdtemp(pattern);
    }
    return folder_;
  }
  void TearDown() override {
    if (!folder_.empty()) std::system(("rm -rf '" + folder_ + "'").c_str());
  }
  std::string folder_;
};

TEST_F(FullUpdateVm, LocalFullUpdateWritesKernelAndProgramAroundABadBlockAndReboots) {
  Images images;
  VmBoard vm;
  PrepareBoard(vm);
  vm.BadBlock(5, 2);
  vm.Package("/mnt/usb", BuildPackage(Folder(), images));
  vm.WriteFile("/var/runtime/log/update.log", "an older run\n");

  RunResult run = vm.Run({"/usr/bin/update", "-local", "/mnt/usb", "all"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;

  // The relaunch: the package's tool at /tmp/busybox with the group's words.
  EXPECT_THAT(run.out, HasSubstr("Launch update cmd (chmod +x /tmp/busybox;/tmp/busybox update -local "
                                 "'/mnt/usb/' 'all' '-w' -loop)\n"));
  EXPECT_THAT(run.out, HasSubstr("update all success!\n"));
  EXPECT_THAT(run.out, HasSubstr("Update success. System reboot now..."));

  // What the flash holds: the kernel at the start of mtd4, the program in mtd5
  // with its bad block skipped; the boot loader partition untouched.
  EXPECT_TRUE(SameBytes(vm.ReadMtd(4, 0, images.kernel.size()), images.kernel));
  std::string program = WithoutBlock(vm.ReadMtd(5, 0, images.program.size() + kBlock * 2), 2);
  EXPECT_TRUE(SameBytes(program.substr(0, images.program.size()), images.program));
  EXPECT_EQ(vm.IsBadBlock(5, 2), 1);
  EXPECT_TRUE(SameBytes(vm.ReadMtd(1, 0, 4096), std::string(4096, '\xff')));

  // The log: emptied by the first pass, then both passes in order.
  std::string log = vm.UpdateLog();
  EXPECT_THAT(log, Not(HasSubstr("an older run")));
  std::size_t first = log.find("Start update process: /usr/bin/update -local /mnt/usb all \n");
  // The relaunched tool sees its words after the tool name "update".
  std::size_t second = log.find("Start update process: update -local /mnt/usb/ all -w -loop \n");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_LT(second, log.find("update program......"));
  EXPECT_LT(log.find("update program......"), log.rfind("update all success!"));

  // Progress of the whole run ended at 100, the record was written by the second pass.
  EXPECT_EQ(vm.ProgressFile().value_or(""), "100");
  std::string record = vm.ReadFile("/var/runtime/log/update_record.log").value_or("");
  EXPECT_THAT(record, HasSubstr("Previous Verion: TKSLV300R006B20\nUpgraded Verion: TKSLV300R006B21\n"));
  EXPECT_TRUE(vm.Exists("/tmp/memupdate"));
  EXPECT_TRUE(vm.Exists("/tmp/busybox"));
  EXPECT_TRUE(vm.Exists("/mnt/usb/Program.bin"));  // the package name is back after the group
  EXPECT_FALSE(vm.Exists("/mnt/usb/lnAll.bin"));
  // The first pass rebooted: SIGTERM three times to the board's process 1, then "r".
  EXPECT_EQ(vm.TermSignalsToInit(), 3);
  EXPECT_EQ(vm.ResetHook(), "r");
}

TEST_F(FullUpdateVm, APackageOnANonRamFileSystemIsCopiedToTmpAndWaitLeavesTheBoardUp) {
  Images images;
  VmBoard vm;
  PrepareBoard(vm);
  // The machine's shared folder is a 9p file system, not RAM.
  ASSERT_TRUE(vm.Boot());
  std::string package = BuildPackage(Folder(), images);
  vm.Package("/vm/share/usb", package);

  RunResult run = vm.Run({"/usr/bin/update", "-local", "/vm/share/usb", "uImage", "-wait"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("update relocate /vm/share/usb/Program.bin -> /tmp/Program.bin\n"));
  EXPECT_THAT(run.out, HasSubstr("/tmp/busybox update -local '/tmp' 'uImage' '-w' -loop"));
  EXPECT_THAT(run.out, HasSubstr("update uImage success!\n"));
  EXPECT_TRUE(SameBytes(vm.ReadMtd(4, 0, images.kernel.size()), images.kernel));
  EXPECT_TRUE(SameBytes(vm.ReadMtd(5, 0, 4096), std::string(4096, '\xff')));  // only the kernel group ran
  EXPECT_EQ(vm.TermSignalsToInit(), 0);                                       // "-wait": no reboot
  EXPECT_THAT(run.out, Not(HasSubstr("System reboot")));
}

TEST_F(FullUpdateVm, KernelAndBootLoaderAreTwoGroupsInOrder) {
  Images images;
  VmBoard vm;
  PrepareBoard(vm);
  // No root file-system word on the command line: the boot loader goes through the
  // boot volume writer, whose stand-in writes the boot loader partition.
  vm.Program("nandwrite_mboot").Setting("mboot_device", "/dev/mtd1");
  vm.Package("/mnt/usb", BuildPackage(Folder(), images));
  // The boot loader group asks for confirmation in its second pass: answer "y".
  RunResult run = vm.Run({"/usr/bin/update", "-local", "/mnt/usb", "uImage", "u-boot", "-w"}, "y\r");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  std::size_t kernel = run.out.find("'uImage' '-w' -loop");
  std::size_t loader = run.out.find("'uboot' '-w' -loop");
  ASSERT_NE(kernel, std::string::npos) << run.out;
  ASSERT_NE(loader, std::string::npos) << run.out;
  EXPECT_LT(kernel, loader);
  EXPECT_TRUE(SameBytes(vm.ReadMtd(4, 0, images.kernel.size()), images.kernel));
  EXPECT_TRUE(SameBytes(vm.ReadMtd(1, 0, images.boot_loader.size()), images.boot_loader));
  EXPECT_TRUE(SameBytes(vm.ReadMtd(5, 0, 4096), std::string(4096, '\xff')));
}

// A board whose boot loader environment copies need new CRCs when the boot loader
// of an older image comes in (its inner version and the package's public version
// B3221P14, below the environment threshold): only a boot loader write that was
// checked and confirmed may rewrite them, just before the write. Every refusal
// leaves both copies as they were, read back byte for byte.
TEST_F(FullUpdateVm, OnlyACheckedAndConfirmedBootLoaderWriteRepairsTheEnvironment) {
  VmBoard vm;
  vm.Fact("board_type", "NVR-9\n");
  vm.Fact("uboot_rev", "V107\n");
  vm.VersionFile("PUB:B3221P13\nINN:TKSLV300R003B03\nBUILD:2024-12-31 10:00:00\n");
  vm.Timeout(300);
  vm.Program("nandwrite_mboot").Setting("mboot_device", "/dev/mtd1");
  Images images;
  const std::string package = BuildPackage(Folder(), images, true, false, "B3221P14");
  std::string broken_crc = package;
  broken_crc[package::kDataOffset + 100] ^= 0x5a;

  // The board's key for the keyed case.
  const std::string pem = Folder() + "/board.pem";
  ASSERT_EQ(std::system(("openssl genrsa -out '" + pem + "' 2048 2>/dev/null").c_str()), 0);
  pkgtool::LoadedKey key;
  std::string key_text;
  std::string error;
  ASSERT_TRUE(pkgtool::LoadKey(pem, &key, &error)) << error;
  ASSERT_TRUE(pkgtool::PublicKeyText(key.key.get(), &key_text, &error)) << error;

  constexpr std::size_t kEnvSize = 0x80000;  // before the threshold: 512 KiB copies
  const std::string env = RandomBytes(kEnvSize, 41);
  const std::string backup = RandomBytes(kEnvSize, 42);
  auto crc_of = [](const std::string& copy) {
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(copy.data()) + 4, static_cast<uInt>(copy.size() - 4));
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((crc >> (8 * i)) & 0xff);
    return bytes;
  };

  struct Case {
    const char* name;
    const std::string* package;
    bool keyed;
    const char* typed;
    int status;  // 0: accepted and the copies repaired
  } cases[] = {
      {"UnsignedOnAKeyedBoard", &package, true, "y\r", 244},
      {"BrokenCrc", &broken_crc, false, "y\r", 247},
      {"Declined", &package, false, "n\r", 255},
      {"Accepted", &package, false, "y\r", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(vm.WriteMtd(2, 0, env));
    ASSERT_TRUE(vm.WriteMtd(7, 0, backup));
    ASSERT_TRUE(vm.WriteMtd(1, 0, std::string(4096, '\x5a')));
    if (c.keyed) {
      vm.PublicKey(key_text);
    } else {
      vm.Remove("/.pub_key");
    }
    vm.Package("/mnt/usb", *c.package);
    RunResult run = vm.Run({"/usr/bin/update", "-local", "/mnt/usb", "u-boot", "-w"}, c.typed);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const std::string env_after = vm.ReadMtd(2, 0, kEnvSize);
    const std::string backup_after = vm.ReadMtd(7, 0, kEnvSize);
    if (c.status != 0) {
      EXPECT_TRUE(SameBytes(env_after, env));
      EXPECT_TRUE(SameBytes(backup_after, backup));
      EXPECT_THAT(run.out, Not(HasSubstr("success to update envcrc bakenvcrc."))) << run.out;
      EXPECT_TRUE(SameBytes(vm.ReadMtd(1, 0, 4096), std::string(4096, '\x5a')));
      continue;
    }
    // Both copies keep their bytes and get the CRC of the rest in their first four.
    EXPECT_TRUE(SameBytes(env_after, crc_of(env) + env.substr(4)));
    EXPECT_TRUE(SameBytes(backup_after, crc_of(backup) + backup.substr(4)));
    EXPECT_TRUE(SameBytes(vm.ReadMtd(1, 0, images.boot_loader.size()), images.boot_loader));
    // In the second pass: after the question was answered, just before the write.
    const std::size_t question = run.out.find("please confirm (y/n):");
    const std::size_t repaired = run.out.find("success to update envcrc bakenvcrc.");
    const std::size_t written = run.out.find("loading u-boot.bin....");
    ASSERT_NE(question, std::string::npos) << run.out;
    ASSERT_NE(repaired, std::string::npos) << run.out;
    ASSERT_NE(written, std::string::npos) << run.out;
    EXPECT_LT(question, repaired);
    EXPECT_LT(repaired, written);
  }
}

TEST_F(FullUpdateVm, AFailingWriteInTheSecondPassRebootsWithProgress101) {
  Images images;
  VmBoard vm;
  PrepareBoard(vm);
  vm.Package("/mnt/usb", BuildPackage(Folder(), images));
  vm.Program("nandwrite").Status(1);  // every write fails
  RunResult run = vm.Run({"/usr/bin/update", "-local", "/mnt/usb", "all", "-wait"});
  EXPECT_NE(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr("NAND flash write final failed.\n"));
  EXPECT_THAT(run.out, HasSubstr("Update failed. System reboot soon..."));
  EXPECT_EQ(vm.Program("nandwrite").CallCount(), 10);
  EXPECT_EQ(vm.ProgressFile().value_or(""), "101");
  // A failed update reboots even with "-wait": the failing second pass and then
  // the first pass both send their three signals.
  EXPECT_EQ(vm.TermSignalsToInit(), 6);
}

TEST_F(FullUpdateVm, APackageWithoutItsUpdateToolIsInstalledByTheFirstPass) {
  Images images;
  VmBoard vm;
  PrepareBoard(vm);
  vm.Package("/mnt/usb", BuildPackage(Folder(), images, /*with_tool=*/false));
  RunResult run = vm.Run({"/usr/bin/update", "-local", "/mnt/usb", "all", "-w"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, Not(HasSubstr("Launch update cmd")));
  EXPECT_TRUE(SameBytes(vm.ReadMtd(4, 0, images.kernel.size()), images.kernel));
  EXPECT_TRUE(SameBytes(vm.ReadMtd(5, 0, images.program.size()), images.program));
}

TEST_F(FullUpdateVm, RawProgramWritesRetriesAndAPathWithBlanks) {
  Images images;
  VmBoard vm;
  PrepareBoard(vm);
  vm.KernelCommandLine("root=/dev/mtdblock5 rootfstype=yaffs2");
  vm.Program("nandwrite").FailTimes(2);  // the kernel write succeeds on its third attempt
  vm.Package("/mnt/usb stick", BuildPackage(Folder(), images));
  RunResult run = vm.Run({"/usr/bin/update", "-local", "/mnt/usb stick", "all", "-force", "-w"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // "-force" relaunches with "all  -f -w", each word one argument.
  EXPECT_THAT(run.out, HasSubstr("after encode, szUpdatePara: all  -f -w\n"));
  EXPECT_THAT(run.out, HasSubstr("/tmp/busybox update -local '/mnt/usb stick/' 'all' '-f' '-w' -loop"));
  // Each retry starts from an erased partition.
  EXPECT_THAT(run.out, HasSubstr("NAND flash write failed[0].\n/tmp/busybox flash_eraseall /dev/mtd4\n"));
  EXPECT_THAT(run.out, HasSubstr("NAND flash write failed[1].\n/tmp/busybox flash_eraseall /dev/mtd4\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("NAND flash write failed[2].")));
  EXPECT_THAT(run.out, HasSubstr("MTD_PROGRAM\n"));
  std::vector<Call> writes = vm.Calls("nandwrite");
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[2].args[0], "-p");  // the kernel partition keeps "-p"
  EXPECT_EQ(writes[3].args[0], "-o");  // the program partition is written raw
  EXPECT_EQ(writes[3].args[1], "/dev/mtd5");
  EXPECT_EQ(writes[3].args.back(), "/mnt/usb stick//Program.bin");  // one argument with its blank
  EXPECT_TRUE(SameBytes(vm.ReadMtd(4, 0, images.kernel.size()), images.kernel));
  EXPECT_TRUE(SameBytes(vm.ReadMtd(5, 0, images.program.size()), images.program));
}

TEST_F(FullUpdateVm, AnEncryptedPackageIsDecryptedBeforeItsImagesAreWritten) {
  Images images;
  VmBoard vm;
  PrepareBoard(vm);
  vm.Package("/mnt/usb", BuildPackage(Folder(), images, /*with_tool=*/true, /*encrypted=*/true));
  RunResult run = vm.Run({"/usr/bin/update", "-local", "/mnt/usb", "all", "-w"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("To decrypt -f program.img-part3 \n"));
  // What reaches the flash is the plain images.
  EXPECT_TRUE(SameBytes(vm.ReadMtd(4, 0, images.kernel.size()), images.kernel));
  EXPECT_TRUE(SameBytes(vm.ReadMtd(5, 0, images.program.size()), images.program));
  EXPECT_FALSE(vm.Exists("/var/tmp/update_keyfac"));
  // The package was decrypted in place and its marker cleared.
  std::string head = vm.ReadFile("/mnt/usb/Program.bin").value_or("").substr(0, 256);
  EXPECT_THAT(head, Not(HasSubstr("ECI")));
}

TEST_F(FullUpdateVm, APackageInTmpStaysWhereItIsAndALeftoverLinkIsKept) {
  Images images;
  VmBoard vm;
  PrepareBoard(vm);
  vm.Package("/tmp", BuildPackage(Folder(), images));
  vm.WriteFile("/tmp/lnuImage.bin", "left over by an interrupted run\n");
  RunResult run = vm.Run({"/usr/bin/update", "-local", "/tmp", "uImage", "-w"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // Not examined, not copied: the update directory is "/tmp/".
  EXPECT_THAT(run.out, HasSubstr("update path check bin: /tmp/Program.bin, need: /tmp/Program.bin, Relocale: 0 \n"));
  EXPECT_THAT(run.out, Not(HasSubstr("update relocate")));
  EXPECT_THAT(run.out, HasSubstr("/tmp/busybox update -local '/tmp/' 'uImage' '-w' -loop"));
  EXPECT_THAT(run.out, Not(HasSubstr("create hard link")));
  EXPECT_EQ(vm.ReadFile("/tmp/lnuImage.bin").value_or(""), "left over by an interrupted run\n");
  EXPECT_TRUE(SameBytes(vm.ReadMtd(4, 0, images.kernel.size()), images.kernel));
}

TEST_F(FullUpdateVm, AWriteWhosePackagePathBreaksTheWordLimitsLeavesThePartitionAsItWas) {
  Images images;
  VmBoard vm;
  PrepareBoard(vm);
  // A package without its update tool is installed by the first pass from its own
  // folder; the package path is one word of the NAND write, here over 63 characters.
  const std::string folder = "/mnt/" + std::string(60, 'd');
  vm.Package(folder, BuildPackage(Folder(), images, /*with_tool=*/false));
  const std::string old_kernel = RandomBytes(3 * kBlock, 9);
  ASSERT_TRUE(vm.WriteMtd(4, 0, old_kernel));

  RunResult run = vm.Run({"/usr/bin/update", "-local", folder, "uImage", "-w"});
  EXPECT_NE(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("Invalid argument: arg num 8 arg len " +
                                 std::to_string(folder.size() + std::string("/Program.bin").size()) + "\n"));
  EXPECT_THAT(run.out, HasSubstr("NAND flash write final failed.\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("flash_eraseall /dev/mtd4")));
  EXPECT_EQ(vm.Program("nandwrite").CallCount(), 0);
  // The kernel partition holds its old bytes: nothing was erased.
  EXPECT_TRUE(SameBytes(vm.ReadMtd(4, 0, old_kernel.size()), old_kernel));
  EXPECT_EQ(vm.ProgressFile().value_or(""), "101");
}

TEST_F(FullUpdateVm, AnEncryptedPackageForKernelAndProgramInstallsBothGroups) {
  Images images;
  VmBoard vm;
  PrepareBoard(vm);
  vm.Package("/mnt/usb", BuildPackage(Folder(), images, /*with_tool=*/true, /*encrypted=*/true));
  RunResult run = vm.Run({"/usr/bin/update", "-local", "/mnt/usb", "uImage", "program", "-w"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The package is decrypted in place by the first second pass on it: both groups
  // are staged as one relaunch, which checks the package once, before decrypting it.
  EXPECT_THAT(run.out, HasSubstr("/tmp/busybox update -local '/mnt/usb/' 'uImage' 'program' '-w' -loop"));
  EXPECT_THAT(run.out, Not(HasSubstr("update check crc failed.")));
  EXPECT_THAT(run.out, HasSubstr("To decrypt -f program.img-part3 \n"));
  EXPECT_TRUE(SameBytes(vm.ReadMtd(4, 0, images.kernel.size()), images.kernel));
  EXPECT_TRUE(SameBytes(vm.ReadMtd(5, 0, images.program.size()), images.program));
  EXPECT_EQ(vm.TermSignalsToInit(), 0);
}

TEST_F(FullUpdateVm, ABootLoaderRevisionTooShortToCompareForcesNoBootLoaderWrite) {
  Images images;
  VmBoard vm;
  PrepareBoard(vm);
  // The board's inner version and the package's public version bring the first
  // boot loader rule to the revision: one whose characters 2-3 are below 07 forces.
  vm.VersionFile("PUB:B3218P75\nINN:TKSLV300R004B02\nBUILD:2024-12-31 10:00:00\n");
  vm.Program("nandwrite_mboot").Setting("mboot_device", "/dev/mtd1");
  vm.Package("/mnt/usb", BuildPackage(Folder(), images, /*with_tool=*/true, /*encrypted=*/false, "B3218P76"));
  for (const char* revision : {"\n", "V1\n"}) {
    vm.Fact("uboot_rev", revision);
    RunResult run = vm.Run({"/usr/bin/update", "-local", "/mnt/usb", "program", "-w"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, Not(HasSubstr("Local need to force update uboot version")));
    EXPECT_EQ(vm.Program("nandwrite_mboot").CallCount(), 0);
    EXPECT_TRUE(SameBytes(vm.ReadMtd(1, 0, 4096), std::string(4096, '\xff')));
    EXPECT_TRUE(SameBytes(vm.ReadMtd(5, 0, images.program.size()), images.program));
  }
  // The same board with a revision that compares below the threshold rewrites it.
  vm.Fact("uboot_rev", "V105\n");
  RunResult forced = vm.Run({"/usr/bin/update", "-local", "/mnt/usb", "program", "-w"});
  EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
  EXPECT_THAT(forced.out, HasSubstr("Local need to force update uboot version: V105\n"));
  EXPECT_TRUE(SameBytes(vm.ReadMtd(1, 0, images.boot_loader.size()), images.boot_loader));
}

}  // namespace
}  // namespace board
