#include "facts/board_facts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "frame/device_profile.h"
#include "frame/log.h"
#include "platform/mtd.h"
#include "support/fake_platform.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

namespace facts {
namespace {

TEST(KernelCmdlineHasTest, SearchesTheFirst255CharactersOfTheFirstLine) {
  testing_support::FakeProcesses processes;
  platform::ScopedProcesses scoped(&processes);
  // The text before the run of x is 70 characters long, so "ext4" starts at index 271, beyond the
  // part that is searched.
  processes.pipe_lines["cat /proc/cmdline"] =
      "console=ttyS0,115200 root=/dev/mtdblock5 rootfstype=squashfs mem=128M " + std::string(200, 'x') + " ext4\n";
  // Zero means found and -1 means not found, so the result must not be read as a truth value.
  EXPECT_EQ(KernelCmdlineHas("squashfs"), 0);
  EXPECT_EQ(KernelCmdlineHas("quash"), 0);  // plain substring
  EXPECT_EQ(KernelCmdlineHas("ext4"), -1);  // past the first 255 characters
  EXPECT_EQ(KernelCmdlineHas("jffs2"), -1);
  EXPECT_EQ(processes.shell_commands.back(), "pipe:cat /proc/cmdline");

  processes.pipe_lines["cat /proc/cmdline"] = "root=ubi0:rootfs rootfstype=ubifs\n";
  for (const char* word : {"yaffs2", "jffs2", "squashfs", "ext4"}) EXPECT_EQ(KernelCmdlineHas(word), -1) << word;

  processes.pipe_lines.clear();  // no line at all
  EXPECT_EQ(KernelCmdlineHas("root"), -1);
}

// One input line and what both readers must make of it. A null expected text stands for the line's
// first character repeated 127 times.
struct FactCase {
  const char* line;  // null: the pipe gives no line
  const char* expected;
  int result;
};

TEST(BoardFactsTest, BoardTypeAndBootLoaderRevisionFromTheirFirstLine) {
  testing_support::FakeProcesses processes;
  platform::ScopedProcesses scoped(&processes);
  // Both long lines are cut to 127 characters, whether or not a newline ends them.
  std::string over = std::string(200, 'b') + "\n";
  std::string no_end = std::string(300, 'c');
  // The last character of a short line is dropped without checking that it is a newline: "ABC"
  // without one gives "AB". A line with only a newline is a success with empty text, whereas no
  // line at all gives "Unknown" and -1.
  for (const FactCase& c :
       {FactCase{"ABC\n", "ABC", 0}, FactCase{"ABC", "AB", 0}, FactCase{nullptr, "Unknown", -1}, FactCase{"\n", "", 0},
        FactCase{over.c_str(), nullptr, 0}, FactCase{no_end.c_str(), nullptr, 0}}) {
    processes.pipe_lines.clear();
    if (c.line != nullptr) {
      processes.pipe_lines["cat /proc/board_type"] = c.line;
      processes.pipe_lines["cat /proc/uboot_rev"] = c.line;
    }
    std::string expected = c.expected != nullptr ? c.expected : std::string(127, c.line[0]);
    char board_type[kBoardFactSize];
    // Filled with a non-zero byte, so that a reader that forgets the end of the text cannot pass
    // thanks to zeros already there.
    std::memset(board_type, 'z', sizeof board_type);
    char revision[kBoardFactSize];
    std::memset(revision, 'z', sizeof revision);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ReadBoardType(board_type), c.result);
    EXPECT_EQ(ReadUbootRevision(revision), c.result);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // nothing is reported
    EXPECT_EQ(std::string(board_type), expected);
    EXPECT_EQ(std::string(revision), expected);
  }
  EXPECT_EQ(processes.shell_commands.back(), "pipe:cat /proc/uboot_rev");
}

// Records every device control request and answers from a script.
class RecordingDevices : public platform::DeviceControl {
 public:
  struct Call {
    unsigned long request;
    platform::EraseInfoUser region;  // for MEMUNLOCK
  };
  int Ioctl(int fd, unsigned long request, void* argument) override {
    // Shows that the caller really opened something before it sent a request.
    EXPECT_GE(fd, 0);
    Call call{request, {}};
    // Copied now because the argument belongs to the caller and may be gone when the test looks at
    // it. For other requests the region stays zero.
    if (request == platform::kMemUnlock) call.region = *static_cast<platform::EraseInfoUser*>(argument);
    // Noted before the answer is given, so refused requests are counted as well.
    calls.push_back(call);
    if (answer) return answer(request, argument);
    return 0;
  }
  // While this is empty, requests succeed with 0 and their argument is left as it was.
  std::function<int(unsigned long, void*)> answer;
  std::vector<Call> calls;
};

class TempNode {
 public:
  // Writes no bytes; opening the stream is what creates the file.
  TempNode() { std::ofstream(node_) << ""; }
  // Runs before the members are destroyed, so the log is closed while its directory still exists.
  ~TempNode() { frame::CloseUpdateLog(); }
  const char* node() const { return node_.c_str(); }
  std::string missing() const { return dir_ + "/missing"; }
  void OpenLog() const { frame::OpenUpdateLogAt(log_.c_str()); }
  std::string Log() const { return testing_support::ReadFileText(log_); }

 private:
  // Must stay the first member: the paths below are built from it, and it is destroyed after them.
  testing_support::ScratchDir scratch_;
  const std::string dir_ = scratch_.path();
  const std::string node_ = scratch_ / "node";
  const std::string log_ = scratch_ / "update.log";
};

// Only one capture of standard output can be active at a time, so calls must not be nested.
std::string Captured(const std::function<void()>& run) {
  ::testing::internal::CaptureStdout();
  run();
  return ::testing::internal::GetCapturedStdout();
}

TEST(GetPartInfoTest, MissingMiscDeviceIsReported) {
  // On a machine with the real device the open would succeed and the expected message would not
  // appear.
  if (::access(kMiscDevice, F_OK) == 0) GTEST_SKIP() << "this machine has a misc device";
  RecordingDevices devices;
  platform::ScopedDevices scoped(&devices);
  PartInfoRequest request;
  std::string out = Captured([&] { EXPECT_EQ(GetPartInfo(&request), -1); });
  EXPECT_EQ(out, "open /dev/hal_misc failed\n");
  EXPECT_TRUE(devices.calls.empty());
}

TEST(GetPartInfoTest, DriverAnswerAndRefusal) {
  TempNode misc;
  RecordingDevices devices;
  platform::ScopedDevices scoped(&devices);
  // The driver reads and writes the same record: it checks the kind and name passed in, then fills
  // in the device path.
  devices.answer = [](unsigned long, void* argument) {
    auto* record = static_cast<PartInfoRequest*>(argument);
    EXPECT_EQ(record->storage_kind, 3U);
    EXPECT_STREQ(record->name, "mdc.bin");
    std::strcpy(record->device, "/dev/mmcblk0p9");
    return 0;
  };
  PartInfoRequest request;
  request.storage_kind = 3;
  std::strcpy(request.name, "mdc.bin");
  EXPECT_EQ(Captured([&] { EXPECT_EQ(GetPartInfoAt(misc.node(), &request), 0); }), "");
  EXPECT_STREQ(request.device, "/dev/mmcblk0p9");
  ASSERT_EQ(devices.calls.size(), 1U);
  EXPECT_EQ(devices.calls[0].request, 0x00040D02UL);

  devices.answer = [](unsigned long, void*) {
    // The error number does not show up in the message, which only names the partition.
    errno = EINVAL;
    return -1;
  };
  PartInfoRequest refused;
  std::strcpy(refused.name, "mdc.bin");
  EXPECT_EQ(Captured([&] { EXPECT_EQ(GetPartInfoAt(misc.node(), &refused), -1); }),
            "Failed to get mdc.bin part index\n");
  EXPECT_STREQ(refused.device, "");

  // A driver that fills the whole device field leaves its text without an end:
  // the path ends within the field.
  devices.answer = [](unsigned long, void* argument) {
    std::memset(static_cast<PartInfoRequest*>(argument)->device, 'x', sizeof PartInfoRequest::device);
    return 0;
  };
  PartInfoRequest full;
  std::strcpy(full.name, "mdc.bin");
  EXPECT_EQ(Captured([&] { EXPECT_EQ(GetPartInfoAt(misc.node(), &full), 0); }), "");
  // Checked first and with an assertion, because building a string from a field without an end
  // would read past it.
  ASSERT_LT(::strnlen(full.device, sizeof full.device), sizeof full.device);
  // The last byte is given up for the terminator, so one character fewer than the field size
  // remains.
  EXPECT_EQ(std::string(full.device), std::string(sizeof full.device - 1, 'x'));
}

TEST(UnlockNorFlashTest, NandAndEmmcBoardsTouchNothing) {
  RecordingDevices devices;
  platform::ScopedDevices scoped(&devices);
  ASSERT_EQ(frame::SelectDeviceProfile(), 0);
  ASSERT_NE(frame::CurrentProfile().storage_kind, frame::kStorageNor);
  // The status passed in comes back unchanged, so the unlock step can neither hide an earlier
  // failure nor cause one.
  EXPECT_EQ(Captured([] { EXPECT_EQ(UnlockNorFlash(-7), -7); }), "");
  EXPECT_EQ(Captured([] { EXPECT_EQ(UnlockNorFlash(0), 0); }), "");
  EXPECT_TRUE(devices.calls.empty());
}

class NorUnlockTest : public ::testing::Test {
 protected:
  // This profile has NOR storage, without which UnlockNorFlash does nothing; TearDown returns to
  // the default for later tests.
  void SetUp() override { ASSERT_EQ(frame::SelectDeviceProfile(3, 23), 0); }
  void TearDown() override { frame::SelectDeviceProfile(); }

  RecordingDevices devices;
  // Declared after devices, whose address it keeps, so it is destroyed first.
  platform::ScopedDevices scoped{&devices};
  TempNode chip;
};

// Answers the information request as a NOR chip of 16 MiB with 64 KiB blocks. For any other
// request, unlock_errno decides: 0 succeeds, another value becomes errno with a result of -1.
int AnswerInfo(unsigned long request, void* argument, int unlock_errno) {
  if (request == platform::kMemGetInfo) {
    auto* info = static_cast<platform::MtdInfoUser*>(argument);
    info->type = platform::kMtdNorFlash;
    info->size = 0x1000000;
    info->erasesize = 0x10000;
    return 0;
  }
  if (unlock_errno != 0) {
    errno = unlock_errno;
    return -1;
  }
  return 0;
}

TEST_F(NorUnlockTest, UnlocksTheWholeChip) {
  ASSERT_EQ(frame::CurrentProfile().storage_kind, frame::kStorageNor);
  devices.answer = [](unsigned long request, void* argument) { return AnswerInfo(request, argument, 0); };
  chip.OpenLog();
  EXPECT_EQ(Captured([&] { EXPECT_EQ(UnlockNorFlashAt(chip.node(), 0), 0); }), "unlock flash success!\n");
  ASSERT_EQ(devices.calls.size(), 2U);
  // Written as plain numbers so that a wrong platform constant would be noticed. The information
  // request comes first because it supplies the length to unlock.
  EXPECT_EQ(devices.calls[0].request, 0x80204D01UL);
  EXPECT_EQ(devices.calls[1].request, 0x40084D06UL);
  EXPECT_EQ(devices.calls[1].region.start, 0U);
  EXPECT_EQ(devices.calls[1].region.length, 0x1000000U);
  EXPECT_NE(chip.Log().find("unlock flash success!\n"), std::string::npos);
}

TEST_F(NorUnlockTest, UnsupportedUnlockIsReportedAndIgnored) {
  // On Linux 95 is the C library's "not supported" error. 524 is the kernel's internal one, for
  // which the library has no text, as the last check shows.
  for (int error : {95, 524}) {
    devices.calls.clear();
    devices.answer = [error](unsigned long request, void* argument) { return AnswerInfo(request, argument, error); };
    std::string out;
    // The status -9 returns as it was given, although the unlock failed.
    out = Captured([&] { EXPECT_EQ(UnlockNorFlashAt(chip.node(), -9), -9); });
    EXPECT_EQ(out, std::string("failed to unlock flash, error ") + std::strerror(error) + "\n");
    EXPECT_EQ(devices.calls.size(), 2U);
  }
  EXPECT_STREQ(std::strerror(524), "Unknown error 524");
}

TEST_F(NorUnlockTest, InfoFailureStopsBeforeTheUnlock) {
  devices.answer = [](unsigned long, void*) {
    errno = ENOTTY;
    return -1;
  };
  EXPECT_EQ(Captured([&] { UnlockNorFlashAt(chip.node(), 0); }),
            std::string("failed to get mtd info, error ") + std::strerror(ENOTTY) + "\n");
  // Without the chip's size there is no range to unlock, so the second request is never sent.
  ASSERT_EQ(devices.calls.size(), 1U);
  EXPECT_EQ(devices.calls[0].request, platform::kMemGetInfo);
}

TEST_F(NorUnlockTest, MissingChipIsReported) {
  std::string missing = chip.missing();
  EXPECT_EQ(Captured([&] { EXPECT_EQ(UnlockNorFlashAt(missing.c_str(), 3), 3); }),
            "failed to open " + missing + ", error No such file or directory!\n");
  EXPECT_TRUE(devices.calls.empty());
}

}  // namespace
}  // namespace facts
