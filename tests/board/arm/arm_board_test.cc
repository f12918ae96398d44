// The update tool on the board's own architecture: the armhf build on the 32-bit
// ARM VM board (board/vm-arm), installed as /usr/bin/update and carried in the
// package as its update tool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/host_util.h"
#include "board/vm/vm_board.h"
#include "frame/shell_quote.h"

namespace board {
namespace {

using ::testing::HasSubstr;

constexpr uint32_t kBlock = 0x20000;      // erase block of the NAND chip
constexpr uint32_t kBadProgramBlock = 3;  // inside the program image

void WriteHostFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs a program of this machine; its standard error goes to `err`.
int RunHost(const std::vector<std::string>& args, std::string* err) {
  std::string command;
  for (const std::string& arg : args) command += frame::ShellQuote(arg) + " ";
  const std::string err_path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                               "/arm-board-test-err." + std::to_string(getpid());
  int status = std::system((command + ">/dev/null 2>" + err_path).c_str());
  *err = ReadHostFile(err_path).value_or("");
  std::remove(err_path.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ArmBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/update-arm-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }

  std::string File(const std::string& name, const std::string& bytes) {
    std::string path = folder_ + "/" + name;
    WriteHostFile(path, bytes);
    return path;
  }

  // pkgtool build of a package for board "NVR-9", newer than the board's version,
  // with `tool` as its update tool and the board's architecture given.
  int BuildPackage(const std::string& tool, std::string* err) {
    return RunHost({PKGTOOL_PATH,
                    "build",
                    "-o",
                    folder_ + "/Program.bin",
                    "--inner-version",
                    "TKSLV300R006B21",
                    "--pub-version",
                    "B3229P31",
                    "--board",
                    "NVR-9",
                    "--boot-loader",
                    File("u-boot.bin", boot_loader_),
                    "--kernel",
                    File("uImage", kernel_),
                    "--program",
                    File("program.img", program_),
                    "--update-tool",
                    tool,
                    "--arch",
                    "armhf"},
                   err);
  }

  std::string folder_;
  const std::string boot_loader_ = RandomBytes(150 * 1024, 11);
  const std::string kernel_ = RandomBytes(400 * 1024 + 3, 12);
  const std::string program_ = RandomBytes(1200 * 1024 + 9, 13);
};

TEST_F(ArmBoard, ThePackageToolRefusesTheHostBuildAsTheBoardsUpdateTool) {
  std::string err;
  EXPECT_EQ(BuildPackage(HOST_UPDATE_BINARY, &err), 2);
  EXPECT_THAT(err, HasSubstr("pkgtool build: the update tool (entry 8) must run on the board: "));
  EXPECT_THAT(err, HasSubstr(", not a program for armhf\n"));
  EXPECT_FALSE(std::ifstream(folder_ + "/Program.bin").good());
}

// The whole two-stage update of the NAND board with the armhf build in both
// stages, on a root without /lib (the static build and a static busybox): the installed tool relocates to
// /tmp/memupdate, verifies the package, stages the package's tool as /tmp/busybox and relaunches it, which writes the
// kernel to /dev/mtd4 and the program to /dev/mtd5, skipping its bad block.
TEST_F(ArmBoard, TheArmBuildInstallsAPackageMadeByThePackageTool) {
  std::string err;
  ASSERT_EQ(BuildPackage(UpdateBinary(), &err), 0) << err;
  VmBoard vm;
  vm.Fact("board_type", "NVR-9\n");
  vm.Fact("uboot_rev", "V107\n");
  vm.VersionFile("PUB:B3229P30\nINN:TKSLV300R006B20\nBUILD:2024-12-31 10:00:00\n");
  vm.Package("/mnt/usb", ReadHostFile(folder_ + "/Program.bin").value_or(""));
  vm.BadBlock(5, kBadProgramBlock);
  vm.Timeout(400);

  RunResult machine = vm.Shell("uname -m");
  ASSERT_EQ(machine.status, 0) << machine.err;
  EXPECT_EQ(machine.out, "armv7l\n");
  // The board's root has no shared library at all: the update tool and busybox
  // are static.
  RunResult libraries = vm.Shell("ls -d /lib /lib64 /usr/lib/* 2>&1; find / -xdev -name '*.so*' | head -n 3");
  EXPECT_EQ(libraries.out,
            "ls: /lib: No such file or directory\nls: /lib64: No such file or directory\nls: /usr/lib/*: No such "
            "file or directory\n");

  RunResult run = vm.Run({"/usr/bin/update", "-local", "/mnt/usb", "all"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Launch update cmd (chmod +x /tmp/busybox;/tmp/busybox update -local "
                                 "'/mnt/usb/' 'all' '-w' -loop)\n"));
  EXPECT_THAT(run.out, HasSubstr("update all success!\n"));
  EXPECT_THAT(run.out, HasSubstr("Update success. System reboot now..."));

  // Both stages were the armhf build: the relocated copy and the staged tool.
  const std::string armhf = ReadHostFile(UpdateBinary()).value_or("");
  EXPECT_TRUE(SameBytes(vm.ReadFile("/tmp/busybox").value_or(""), armhf));
  EXPECT_TRUE(SameBytes(vm.ReadFile("/tmp/memupdate").value_or(""), vm.ReadFile("/usr/bin/update").value_or("-")));
  std::string log = vm.UpdateLog();
  EXPECT_THAT(log, HasSubstr("Start update process: /usr/bin/update -local /mnt/usb all \n"));
  EXPECT_THAT(log, HasSubstr("Start update process: update -local /mnt/usb/ all -w -loop \n"));

  // The flash read back: the package's kernel and program images, the rest erased;
  // the boot loader partition untouched.
  const std::string kernel = vm.ReadMtd(4);
  EXPECT_TRUE(SameBytes(kernel.substr(0, kernel_.size()), kernel_));
  EXPECT_TRUE(SameBytes(kernel.substr(kernel_.size()), std::string(kernel.size() - kernel_.size(), '\xff')));
  std::string program = vm.ReadMtd(5, 0, program_.size() + kBlock + 4096);
  program.erase(kBadProgramBlock * kBlock, kBlock);  // the writer went past it
  EXPECT_TRUE(SameBytes(program.substr(0, program_.size()), program_));
  EXPECT_TRUE(SameBytes(program.substr(program_.size()), std::string(4096, '\xff')));
  EXPECT_EQ(vm.IsBadBlock(5, kBadProgramBlock), 1);
  EXPECT_TRUE(SameBytes(vm.ReadMtd(1, 0, 4096), std::string(4096, '\xff')));
  EXPECT_EQ(vm.ProgressFile().value_or(""), "100");
  EXPECT_EQ(vm.TermSignalsToInit(), 3);
}

// The unit tests that need real processes of the board's architecture (left out
// under qemu-user by scripts/armhf/unit-tests) run on the ARM board.
TEST_F(ArmBoard, UnitTestsThatStartArmProcessesPassOnTheBoard) {
  VmBoard vm;
  vm.InstallProgram("/usr/bin/unit_package", ARMHF_BUILD_DIR "/tests/unit_package");
  vm.InstallProgram("/usr/bin/unit_frame", ARMHF_BUILD_DIR "/tests/unit_frame");
  vm.Timeout(400);
  const struct {
    const char* program;
    const char* filter;
  } runs[] = {
      {"/usr/bin/unit_package",
       "DecryptPackageTest.SixToolProcessesRestoreThePackage:PackageToolEncryptionTest.DecryptRestoresThePlainBuild"},
      {"/usr/bin/unit_frame", "RunnerTest.ArgvRunsTheProgramDirectly"},
  };
  for (const auto& unit : runs) {
    RunResult run = vm.Shell(std::string("cd /tmp && TMPDIR=/tmp ") + unit.program + " --gtest_filter=" + unit.filter);
    EXPECT_EQ(run.status, 0) << unit.program << "\n" << run.out << run.err;
    const std::size_t tests = std::count(unit.filter, unit.filter + std::string(unit.filter).size(), ':') + 1;
    EXPECT_THAT(run.out, HasSubstr("[  PASSED  ] " + std::to_string(tests) + " test")) << run.out;
  }
}

}  // namespace
}  // namespace board
