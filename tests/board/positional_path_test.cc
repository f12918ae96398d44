// The positional path of the real product: words it does not know send the run to
// the update tool carried in the package, but only after the package is verified.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "board/board.h"
#include "board/flash_standins.h"
#include "board/scenario_support.h"
#include "package_builder.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The package's update tool: it records how it was started.
constexpr const char* kRecordingTool =
    "#!/bin/sh\n"
    "for word in \"$@\"; do printf '<%s>' \"$word\"; done >/tmp/relaunched.args\n"
    "exit 0\n";

class PositionalPath : public ::testing::Test {
 protected:
  PositionalPath() {
    std::string pattern = (std::filesystem::temp_directory_path() / "update-positional-XXXXXX").string();
    folder_ = mkdtemp(pattern.data());
    board_.InstallProgram("/usr/bin/update", board::UpdateBinary());
  }
  ~PositionalPath() override { std::filesystem::remove_all(folder_); }

  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = folder_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // A package for this board whose update tool is the recording script.
  std::string Package(bool with_tool) {
    pkgtool::BuildSpec spec;
    spec.head.inner_version = "TKSLV300R006B21";
    spec.head.pub_version = "B3229P31";
    spec.boards = {"NVR-9"};
    spec.components.push_back({3, Write("uImage", std::string(20000, 'k')), "uImage", 0});
    if (with_tool) spec.components.push_back({8, Write("tool", kRecordingTool), "update", 0});
    std::string path = folder_ + "/Program.bin";
    std::string error;
    EXPECT_TRUE(pkgtool::BuildPackage(spec, path, {}, &error)) << error;
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  std::string folder_;
  board::Board board_;
};

TEST_F(PositionalPath, UnknownWordsReachThePackagesUpdateTool) {
  board_.Package("/tmp/pkg", Package(true));
  board::RunResult run = board_.Run({"/usr/bin/update", "-local", "/tmp/pkg", "all", "-wait", "-fix", "$(touch /x)"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // "all" of this board (0x83) is encoded as "all" again; every word is one argument.
  EXPECT_EQ(board_.ReadFile("/tmp/relaunched.args").value_or(""),
            "<update><-local></tmp/pkg/><all><-w><-fix><$(touch></x)><-loop>");
  EXPECT_FALSE(board_.Exists("/x"));
  EXPECT_THAT(run.out, HasSubstr("Launch update cmd (chmod +x /tmp/busybox;/tmp/busybox update -local '/tmp/pkg/' "
                                 "'all' '-w' '-fix' '$(touch' '/x)' -loop)\n"));
}

TEST_F(PositionalPath, APackageWithoutUpdateToolEndsTheRun) {
  board_.Package("/tmp/pkg", Package(false));
  board::RunResult run = board_.Run({"/usr/bin/update", "-local", "/tmp/pkg", "all", "-fix"});
  EXPECT_EQ(run.Code(), -1);
  EXPECT_THAT(run.out, HasSubstr("RelocateUpdate failed.\n"));
  EXPECT_EQ(board_.ProgressFile().value_or(""), "101");
  EXPECT_FALSE(board_.Exists("/tmp/busybox"));
}

TEST_F(PositionalPath, NothingFromAPackageThatFailsItsCrcRuns) {
  std::string package = Package(true);
  package[4096 + 100] ^= 0x01;  // one bit of the kernel's data
  board_.Package("/tmp/pkg", package);
  board::RunResult run = board_.Run({"/usr/bin/update", "-local", "/tmp/pkg", "all", "-fix"});
  EXPECT_EQ(run.Code(), -9);
  EXPECT_THAT(run.out, HasSubstr("update check crc failed.\n"));
  EXPECT_FALSE(board_.Exists("/tmp/busybox"));
  EXPECT_FALSE(board_.Exists("/tmp/relaunched.args"));
  // "-force" skips the CRC, so the same package relaunches.
  board::RunResult forced = board_.Run({"/usr/bin/update", "-local", "/tmp/pkg", "all", "-force", "-fix"});
  EXPECT_EQ(forced.status, 0) << forced.out;
  EXPECT_EQ(board_.ReadFile("/tmp/relaunched.args").value_or(""), "<update><-local></tmp/pkg/><all><-f><-fix><-loop>");
}

TEST_F(PositionalPath, WithAPublicKeyAnUnsignedPackageIsRefused) {
  board_.Package("/tmp/pkg", Package(true));
  // A key the package was not signed with: the 512 zero bytes do not open.
  board_.PublicKey(
      "N = C3A1F6B2D5E4F70819A2B3C4D5E6F708192A3B4C5D6E7F8091A2B3C4D5E6F7081\n"
      "E = 010001\n");
  board::RunResult run = board_.Run({"/usr/bin/update", "-local", "/tmp/pkg", "all", "-fix"});
  EXPECT_EQ(run.Code(), -12);
  EXPECT_THAT(run.out, HasSubstr("update check digital signature failed.\n"));
  EXPECT_FALSE(board_.Exists("/tmp/busybox"));
  EXPECT_FALSE(board_.Exists("/tmp/relaunched.args"));
}

TEST_F(PositionalPath, ARemoteRequestNeedsAValidAddress) {
  board::RunResult run = board_.Run({"/usr/bin/update", "-tftp", "192.168.1", "all", "-fix"});
  EXPECT_EQ(run.Code(), -1);
  EXPECT_THAT(run.out, HasSubstr("ip address  error(i)\ninvalid remote address: 192.168.1\n"));
}

// The relaunch carries the request whole: a newer package tool that knows the word
// the installed one did not ("-fix" here) does exactly what was asked. The package's
// tool records its words, drops "-fix" and runs this build's update tool, with the
// flash stand-ins of the tier-1 board (board/flash_standins.h).
class PositionalRelaunch : public scenario::BoardScenario {
 protected:
  void SetUp() override {
    scenario::BoardScenario::SetUp();
    if (IsSkipped()) return;
    for (const char* device : {"/dev/mtd3", "/dev/mtd4", "/dev/mtd5"}) {
      board_.Device(device, scenario::kDeviceSize, 0x00);
    }
    scenario::PackageSpec spec;
    spec.update_tool =
        "#!/bin/sh\n" + board::FlashAppletCases(
                            "for word in \"$@\"; do printf '<%s>' \"$word\"; done >/tmp/relaunched.args\n"
                            "for word do shift; [ \"$word\" = -fix ] || set -- \"$@\" \"$word\"; done\n"
                            "exec -a /tmp/busybox /usr/bin/update \"$@\"");
    board_.Package(scenario::kPackageDir, BuildPackage(spec));
    board_.InstallProgram("/usr/bin/nvr-update", board::UpdateBinary());
  }
  // The installed tool runs under another file name: the positional path does not
  // relocate itself, and the relaunched stage counts the processes named "update"
  // (this board's pidof matches the command name, argv[0] and the executable).
  board::RunResult Relaunch(const std::vector<std::string>& words) {
    std::vector<std::string> args{"/usr/bin/nvr-update", "-local", scenario::kPackageDir};
    args.insert(args.end(), words.begin(), words.end());
    return board_.Run(args);
  }
  std::string Relaunched() const { return board_.ReadFile("/tmp/relaunched.args").value_or(""); }
  void ExpectNoReboot() const {
    EXPECT_THAT(board_.InitSignals(), ::testing::IsEmpty());
    EXPECT_EQ(board_.ResetHook(), "");
  }
};

TEST_F(PositionalRelaunch, ACheckStaysACheckAndWritesNothing) {
  board::RunResult run = Relaunch({"all", "-check", "-fix"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Relaunched(), "<update><-local></mnt/pkg/><all><-check><-fix><-loop>");
  // The package's tool checked the package and changed nothing.
  EXPECT_THAT(board_.UpdateLog(), HasSubstr("Read head crc:"));
  EXPECT_THAT(run.out, Not(HasSubstr("update uImage......")));
  EXPECT_THAT(FlashToolLines(), ::testing::IsEmpty());
  EXPECT_THAT(board_.Calls(), ::testing::IsEmpty());
  for (const char* device : {"/dev/mtd3", "/dev/mtd4", "/dev/mtd5"}) {
    EXPECT_TRUE(board_.ReadFile(device) == Untouched()) << device;
  }
  ExpectNoReboot();
}

TEST_F(PositionalRelaunch, TwoComponentsAreBothInstalled) {
  board::RunResult run = Relaunch({"uImage", "program", "-w", "-fix"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Relaunched(), "<update><-local></mnt/pkg/><uImage><program><-w><-fix><-loop>");
  EXPECT_THAT(run.out, HasSubstr("update uImage success!\nupdate program success!\n"));
  EXPECT_TRUE(board_.ReadFile("/dev/mtd4") == Written(kernel_));
  EXPECT_TRUE(board_.ReadFile("/dev/mtd5") == Written(program_));
  ExpectNoReboot();
}

}  // namespace
