#include "pipeline/relocation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "frame/update_types.h"
#include "support/fake_platform.h"

namespace pipeline {
namespace {

// The length of each part counts, not its value, so 999 passes and 1234 does not. A bad part
// before the last reports error(j); a wrong number of parts or a bad last one reports error(i). A
// character that is not a digit fails without any message.
TEST(Ipv4TextTest, AddressesAndTheirMessages) {
  struct Case {
    const char* text;
    int result;
    const char* console;
  } cases[] = {
      {"192.168.1.10", 0, ""},
      {"999.999.999.999", 0, ""},
      {"1.2.3.4", 0, ""},
      {"192.168.1", -1, "ip address  error(i)\n"},
      {"192.168.1.", -1, "ip address  error(i)\n"},
      {"192.168.1.1000", -1, "ip address  error(i)\n"},
      {"1.2.3.4.5", -1, "ip address  error(i)\n"},
      {"192..1.10", -1, "ip address  error(j)\n"},
      {"1234.1.1.1", -1, "ip address  error(j)\n"},
      {".1.1.1", -1, "ip address  error(j)\n"},
      {"192.168.1.x", -1, ""},
      {"", -1, "ip address  error(i)\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(CheckIpv4Text(c.text), c.result) << c.text;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.console) << c.text;
  }
}

TEST(ValidateRemoteTest, OnlyTftpAndFtpNeedAnAddress) {
  frame::UpdateRequest request;
  for (uint16_t kind : {frame::kTransNone, frame::kTransLocal, frame::kTransCloud}) {
    request.TransType = kind;
    EXPECT_EQ(ValidateRemote(request), 0);
  }
  request.TransType = frame::kTransTftp;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ValidateRemote(request), -1);  // no address: the usage text
  // Searching backwards from position 0 succeeds only when the output begins with this text.
  EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("Update v2.01\n", 0), 0u);
  // CheckIpv4Text rejects this address silently, so the captured output is ValidateRemote's own
  // line alone.
  frame::CopyBounded(request.RemoteAddr, "192.168.1.x");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ValidateRemote(request), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "invalid remote address: 192.168.1.x\n");
  frame::CopyBounded(request.RemoteAddr, "10.0.0.2");
  request.TransType = frame::kTransFtp;
  EXPECT_EQ(ValidateRemote(request), 0);
}

TEST(SplitWordsTest, WordsBetweenAnyWhiteSpace) {
  const struct {
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {" \t\n\v\f\r", {}},
      {"-w -loop", {"-w", "-loop"}},
      {"  update\t-local\n/mnt/usb \r all\v-w\f-loop  ", {"update", "-local", "/mnt/usb", "all", "-w", "-loop"}},
      {"it's \"quoted\" $HOME", {"it's", "\"quoted\"", "$HOME"}},
      {"a\xa0"
       "b",
       {"a\xa0"
        "b"}},  // a byte above 127 is no space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitWords(c.text), c.words) << c.text;
  }
}

// The tool that this process made as "/tmp/busybox" (device 5, inode 7): the
// relaunched tool is told which file it is.
void MadeTool() {
  struct stat made {};
  made.st_dev = 5;
  made.st_ino = 7;
  RememberPackageTool(made);
}
constexpr const char* kNamedTool = "export UPDATE_PACKAGE_TOOL=5:7;";

TEST(LaunchTest, EveryWordIsOneQuotedArgument) {
  testing_support::FakeProcesses processes;
  platform::ScopedProcesses scoped(&processes);
  MadeTool();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(LaunchUpdateTool("/mnt/my usb/", "all  -f -w"), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(processes.shell_commands.size(), 1u);
  EXPECT_EQ(processes.shell_commands[0], std::string(kNamedTool) +
                                             "chmod +x /tmp/busybox;/tmp/busybox update -local '/mnt/my usb/' 'all' "
                                             "'-f' '-w' -loop");
  // Messages show the command without the tool's name.
  EXPECT_EQ(out,
            "Launch update cmd (chmod +x /tmp/busybox;/tmp/busybox update -local '/mnt/my usb/' 'all' '-f' '-w' "
            "-loop)\n");

  processes.shell_commands.clear();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(LaunchUpdateTool(".", "-fix $(reboot) ;x "), 0);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(processes.shell_commands[0], std::string(kNamedTool) +
                                             "chmod +x /tmp/busybox;/tmp/busybox update -local '.' '-fix' '$(reboot)' "
                                             "';x' -loop");
}

TEST(LaunchTest, ACommandThatDoesNotFitIsRefusedUnrun) {
  testing_support::FakeProcesses processes;
  platform::ScopedProcesses scoped(&processes);
  ::testing::internal::CaptureStdout();
  // With this directory the full command would be 548 characters long. It is refused as a whole,
  // since a cut command line could still run with a different meaning.
  EXPECT_EQ(LaunchUpdateTool(std::string(480, 'd'), "all  -w"), -1);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(processes.shell_commands.empty());
  EXPECT_NE(out.find(") failed\n"), std::string::npos);
}

TEST(LaunchTest, AFailedToolIsReported) {
  testing_support::FakeProcesses processes;
  platform::ScopedProcesses scoped(&processes);
  MadeTool();
  processes.shell_exit[std::string(kNamedTool) +
                       "chmod +x /tmp/busybox;/tmp/busybox update -local '/tmp' 'uImage' '-w' -loop"] = {3};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(LaunchUpdateTool("/tmp", "uImage  -w"), 3);
  EXPECT_NE(
      ::testing::internal::GetCapturedStdout().find(
          "Launch update cmd (chmod +x /tmp/busybox;/tmp/busybox update -local '/tmp' 'uImage' '-w' -loop) failed\n"),
      std::string::npos);
}

class SelfPath : public testing_support::FakeFileSystem {
 public:
  // Behaves like readlink: it copies at most size bytes, adds no terminator and returns the number
  // copied.
  ssize_t ReadLink(const char*, char* buffer, std::size_t size) override {
    std::size_t n = std::min(size, target.size());
    std::memcpy(buffer, target.data(), n);
    return static_cast<ssize_t>(n);
  }
  std::string target;
};

TEST(RelocateSelfTest, CopiesItselfToRamAndReplacesTheProcess) {
  testing_support::FakeProcesses processes;
  platform::ScopedProcesses scoped(&processes);
  SelfPath self;
  platform::ScopedFileSystem scoped_files(&self);
  char name[] = "update";
  char* argv[] = {name, nullptr};

  self.target = "/tmp/memupdate";
  EXPECT_EQ(RelocateSelf(argv), 0);
  self.target = "/tmp/busybox";
  EXPECT_EQ(RelocateSelf(argv), 0);
  EXPECT_TRUE(processes.shell_commands.empty());

  self.target = "/usr/bin/my update";
  EXPECT_EQ(RelocateSelf(argv), -1);  // the fake's exec "fails"
  EXPECT_EQ(processes.shell_commands, (std::vector<std::string>{"cp  -f '/usr/bin/my update' /tmp/memupdate"}));
  EXPECT_EQ(processes.execs, (std::vector<std::string>{"/tmp/memupdate"}));

  self.target = std::string(64, 'p');  // does not fit the 64-byte buffer
  processes.shell_commands.clear();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(RelocateSelf(argv), -1);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("read update link failed, error: "), std::string::npos);
  EXPECT_TRUE(processes.shell_commands.empty());
}

}  // namespace
}  // namespace pipeline
