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

}  // namespace
