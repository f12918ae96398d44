// Power cuts during a full update on the VM board (tier 2): the update of kernel,
// program and boot loader, with the boot environment repaired, is stopped after
// each flash erase, each image write, each erase and write of an environment copy,
// and at the relaunch of the package's tool. The flash as the cut left it is then
// put into a freshly booted machine, as the chip would be found at the next power
// on, with the package on its (persistent) medium. There at least one environment
// copy must be valid, the package must be intact, and a new update must complete.
//
// The cut: every flash step ends with a call of the step script /.board/cut-step,
// which kills the run's whole process group at the chosen step (an MTD erase or
// write is complete on the chip when its call returns, so the chip holds what a
// cut there leaves). The steps are marked by wrappers around the flash programs
// (the package's tool for flash_eraseall, the NAND writers) and, for the
// environment copies that the tool writes itself, by the injection library
// (tests/support/fault_injection.c, "cut" mode) on /dev/mtd2 and /dev/mtd7.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/host_util.h"
#include "board/vm/vm_board.h"

#ifndef PKGTOOL_BINARY
#define PKGTOOL_BINARY ""
#endif
#ifndef FAULT_INJECTION_LIBRARY
#define FAULT_INJECTION_LIBRARY ""
#endif

namespace {

using board::RandomBytes;
using board::ReadHostFile;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr uint32_t kBlock = 0x20000;
constexpr int kLoaderMtd = 1;
constexpr int kEnvMtd = 2;
constexpr int kKernelMtd = 4;
constexpr int kProgramMtd = 5;
constexpr int kBackupEnvMtd = 7;
constexpr uint32_t kSmallEnv = 0x20000;
constexpr uint32_t kLargeEnv = 0x80000;
constexpr const char* kUsb = "/vm/share/usb";
constexpr const char* kLibrary = "/lib/libupdate_fault_injection.so";

uint32_t StoredCrc(const std::string& copy) {
  uint32_t crc = 0;
  for (int i = 3; i >= 0; --i) crc = crc << 8 | static_cast<uint8_t>(copy[static_cast<std::size_t>(i)]);
  return crc;
}
bool ValidUnder(const std::string& copy, uint32_t env_size) {
  return copy.size() >= env_size &&
         StoredCrc(copy) ==
             static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(copy.data()) + 4, env_size - 4));
}
bool ValidCopy(const std::string& copy) {
  return ValidUnder(copy, kSmallEnv) || ValidUnder(copy, kLargeEnv);
}

// A copy of the running boot loader's environment: valid over 512 KiB.
std::string EnvCopy(unsigned seed) {
  std::string copy = RandomBytes(kLargeEnv, seed);
  const std::string pairs("bootdelay=1\0baudrate=115200\0bootcmd=run boot_nand\0", 50);
  copy.replace(4, pairs.size(), pairs);
  const uint32_t crc =
      static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(copy.data()) + 4, kLargeEnv - 4));
  for (int i = 0; i < 4; ++i) copy[static_cast<std::size_t>(i)] = static_cast<char>(crc >> (8 * i));
  return copy;
}

// The package's update tool: this build's tool, with a step mark after each of its
// flash tools and one at the relaunch.
constexpr const char* kPackageTool =
    "#!/bin/sh\n"
    "case $1 in\n"
    "  flash_eraseall | flashcp) /usr/bin/update \"$@\"; s=$?; /.board/cut-step \"$1\" \"$2\"; exit $s ;;\n"
    "  update) /.board/cut-step relaunch ;;\n"
    "esac\n"
    "exec -a /tmp/busybox /usr/bin/update \"$@\"\n";

// The step script: records the step and kills the run at the chosen one.
constexpr const char* kCutStep =
    "#!/bin/sh\n"
    "echo \"$*\" >>/.board/steps.log\n"
    "n=$(wc -l </.board/steps.log)\n"
    "if [ \"$n\" -eq \"$(cat /.board/cut.at 2>/dev/null || echo 0)\" ]; then kill -KILL 0; fi\n"
    "exit 0\n";

// A NAND writer stand-in that marks its step after the write.
std::string Writer(const std::string& name) {
  return "#!/bin/sh\n/.board/standin " + name + " \"$0\" \"$@\"\ns=$?\n/.board/cut-step " + name + " \"$2\"\nexit $s\n";
}

struct Images {
  std::string boot_loader = RandomBytes(200 * 1024, 11);
  std::string kernel = RandomBytes(300 * 1024 + 77, 12);
  std::string program = RandomBytes(900 * 1024 + 5, 13);
};

class PowerCutVm : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/update-power-cut-XXXXXX";
    folder_ = mkdtemp(pattern);
    package_ = BuildPackage();
  }
  void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }

  std::string HostFile(const std::string& name, const std::string& content) {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string BuildPackage() {
    const std::string command = std::string(PKGTOOL_BINARY) + " build -o " + folder_ +
                                "/Program.bin --inner-version TKSLV300R006B21 --pub-version B3229P31 --board NVR-9" +
                                " --boot-loader " + HostFile("u-boot.bin", images_.boot_loader) + " --kernel " +
                                HostFile("uImage", images_.kernel) + " --program " +
                                HostFile("program.img", images_.program) + " --update-tool " +
                                HostFile("update.sh", kPackageTool) + " >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return ReadHostFile(folder_ + "/Program.bin").value_or("");
  }

  // A board that needs its environment repaired when the boot loader is updated
  // (its inner version and boot loader revision say so), with its flash steps marked.
  void Prepare(board::VmBoard& vm, int cut_at) {
    vm.Fact("board_type", "NVR-9\n").Fact("uboot_rev", "V107\n");
    vm.VersionFile("PUB:B3229P30\nINN:TKSLV300R003B03\n");
    vm.Timeout(400);
    vm.Program("nandwrite_mboot").Setting("mboot_device", "/dev/mtd1");
    vm.WriteFile("/.board/cut-step", kCutStep, 0755).WriteFile("/.board/cut.at", std::to_string(cut_at) + "\n");
    vm.WriteFile("/usr/sbin/nandwrite", Writer("nandwrite"), 0755)
        .WriteFile("/usr/sbin/nandwrite_mboot", Writer("nandwrite_mboot"), 0755);
    vm.WriteFile(kLibrary, ReadHostFile(FAULT_INJECTION_LIBRARY).value_or(""), 0755)
        .Env("LD_PRELOAD", kLibrary)
        .Env("UPDATE_FAULT_OP", "cut")
        .Env("UPDATE_FAULT_PATH", "/dev/mtd2|/dev/mtd7")
        .Env("UPDATE_FAULT_COMM", "update,memupdate,busybox")
        .Env("UPDATE_FAULT_STEP", "/.board/cut-step");
    ASSERT_TRUE(vm.Boot());
    vm.Package(kUsb, package_);
  }

  board::RunResult Update(board::VmBoard& vm) {
    // The boot loader group asks for confirmation in its second pass. The first
    // pass goes by another name: the relaunched tool is this build's tool under a
    // wrapper, and the board's pidof would count a first pass called ".../update"
    // as a second update beside it.
    return vm.Run(
        {"/bin/sh", "-c", "exec -a nvr-update /usr/bin/update \"$@\"", "sh", "-local", kUsb, "all", "u-boot", "-w"},
        "y\r");
  }

  std::vector<std::string> Steps(board::VmBoard& vm) {
    std::istringstream text(vm.ReadFile("/.board/steps.log").value_or(""));
    std::vector<std::string> steps;
    for (std::string line; std::getline(text, line);) steps.push_back(line);
    return steps;
  }

  void ExpectInstalled(board::VmBoard& vm) {
    EXPECT_TRUE(board::SameBytes(vm.ReadMtd(kKernelMtd, 0, images_.kernel.size()), images_.kernel));
    EXPECT_TRUE(board::SameBytes(vm.ReadMtd(kProgramMtd, 0, images_.program.size()), images_.program));
    EXPECT_TRUE(board::SameBytes(vm.ReadMtd(kLoaderMtd, 0, images_.boot_loader.size()), images_.boot_loader));
    EXPECT_TRUE(ValidUnder(vm.ReadMtd(kEnvMtd), kSmallEnv));
    EXPECT_TRUE(ValidUnder(vm.ReadMtd(kBackupEnvMtd), kSmallEnv));
  }

  std::string folder_;
  Images images_;
  std::string package_;
};

// The steps of the whole update, in order: the cut points of the test below. The
// first pass changes nothing before its relaunches; the group of kernel and
// program writes them in its second pass, and the boot loader group's second pass
// repairs the environment after its check and the question, just before it writes
// the boot loader.
const std::vector<std::string> kSteps = {
    "relaunch",
    "flash_eraseall /dev/mtd4",
    "nandwrite /dev/mtd4",
    "flash_eraseall /dev/mtd5",
    "nandwrite /dev/mtd5",
    "relaunch",
    "erase /dev/mtd2",
    "write /dev/mtd2",
    "erase /dev/mtd7",
    "write /dev/mtd7",
    "flash_eraseall /dev/mtd1",
    "nandwrite_mboot 4096",
};

TEST_F(PowerCutVm, TheStepsOfAnUninterruptedUpdate) {
  board::VmBoard vm;
  Prepare(vm, 0);
  ASSERT_TRUE(vm.WriteMtd(kEnvMtd, 0, EnvCopy(1)));
  ASSERT_TRUE(vm.WriteMtd(kBackupEnvMtd, 0, EnvCopy(2)));
  board::RunResult run = Update(vm);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> steps = Steps(vm);
  std::string listed;
  for (const std::string& step : steps) listed += "\"" + step + "\", ";
  EXPECT_THAT(steps, ElementsAreArray(kSteps)) << listed;
  ExpectInstalled(vm);
}

class PowerCutAt : public PowerCutVm, public ::testing::WithParamInterface<int> {};

// Each cut takes two boots and an update under emulation (two to four minutes). The
// ordinary run cuts at the steps that matter most, the first relaunch, the erase of
// each environment copy and the boot loader's erase; RELIABILITY_LONG=1 in the
// environment cuts at every step.
bool CutHere(int step) {
  const char* long_run = std::getenv("RELIABILITY_LONG");
  if (long_run != nullptr && std::string(long_run) == "1") return true;
  return step == 1 || step == 7 || step == 9 || step == 11;
}

TEST_P(PowerCutAt, LeavesAValidEnvironmentAnIntactPackageAndANewUpdateCompletes) {
  const int step = GetParam();
  if (!CutHere(step)) GTEST_SKIP() << "set RELIABILITY_LONG=1 to cut at every step";
  // The run until the cut.
  board::VmBoard before;
  Prepare(before, step);
  const std::string env = EnvCopy(3);
  const std::string backup = EnvCopy(4);
  ASSERT_TRUE(before.WriteMtd(kEnvMtd, 0, env));
  ASSERT_TRUE(before.WriteMtd(kBackupEnvMtd, 0, backup));
  board::RunResult cut = Update(before);
  EXPECT_EQ(cut.status, 128 + 9) << "not cut at step " << step << "\n" << cut.out << cut.err;
  const std::vector<std::string> steps = Steps(before);
  ASSERT_EQ(steps.size(), static_cast<std::size_t>(step)) << cut.out;
  EXPECT_EQ(steps.back(), kSteps[static_cast<std::size_t>(step) - 1]);
  // What the chip holds now, and the package on its medium.
  struct Saved {
    int mtd;
    std::string bytes;
  };
  std::vector<Saved> flash = {
      {kEnvMtd, before.ReadMtd(kEnvMtd)},
      {kBackupEnvMtd, before.ReadMtd(kBackupEnvMtd)},
      {kLoaderMtd, before.ReadMtd(kLoaderMtd, 0, images_.boot_loader.size() + kBlock)},
      {kKernelMtd, before.ReadMtd(kKernelMtd, 0, images_.kernel.size() + kBlock)},
      {kProgramMtd, before.ReadMtd(kProgramMtd, 0, images_.program.size() + kBlock)},
  };
  const std::optional<std::string> package = before.ReadFile(std::string(kUsb) + "/Program.bin");
  before.PowerOff();

  // At least one environment copy is valid as the cut left them.
  EXPECT_TRUE(ValidCopy(flash[0].bytes) || ValidCopy(flash[1].bytes)) << "no valid copy after step " << step;
  EXPECT_TRUE(package && board::SameBytes(*package, package_)) << "the package changed";

  // The next power on: the same flash, a new update.
  board::VmBoard after;
  Prepare(after, 0);
  for (const Saved& saved : flash) ASSERT_TRUE(after.WriteMtd(saved.mtd, 0, saved.bytes)) << saved.mtd;
  board::RunResult again = Update(after);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr("update all success!"));
  ExpectInstalled(after);
}

INSTANTIATE_TEST_SUITE_P(Steps, PowerCutAt, ::testing::Range(1, static_cast<int>(kSteps.size()) + 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           std::string name = "Step" + std::to_string(info.param) + "_";
                           for (char c : kSteps[static_cast<std::size_t>(info.param) - 1]) {
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

}  // namespace
