// The flash writer refuses a component whose bytes are not all in the package file.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "flash/flash_writer.h"
#include "frame/device_profile.h"
#include "support/fake_platform_test.h"
#include "support/scratch_dir.h"

namespace flash {
namespace {

class FlashWriterRangeTest : public testing_support::FakePlatformTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(frame::SelectDeviceProfile(9, 23), 0);
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // package is complete before the writer opens it.
    std::ofstream(package_, std::ios::binary) << std::string(10000, 'p');
    processes_.pipe_lines["cat /proc/cmdline"] = "root=/dev/mtdblock5 rootfstype=jffs2\n";
  }
  void TearDown() override { frame::SelectDeviceProfile(); }

  int Write(uint32_t offset, uint32_t length, std::string* console) {
    processes_.argv_commands.clear();
    processes_.shell_commands.clear();
    ::testing::internal::CaptureStdout();
    int result =
        WriteFlashImage("/dev/mtd4", package_.c_str(), 0xA00000, frame::kStorageNand, offset, length, 0, nullptr);
    *console = ::testing::internal::GetCapturedStdout();
    return result;
  }

  testing_support::ScratchDir folder_;
  // Declared after folder_ because its initializer uses that directory.
  std::string package_ = folder_ / "Program.bin";
};

TEST_F(FlashWriterRangeTest, AComponentEndingPastThePackageIsRefusedBeforeAnyErase) {
  struct Case {
    uint32_t offset;
    uint32_t length;
    bool written;
  } cases[] = {
      {4096, 5904, true},            // ends at the last byte
      {4096, 5905, false},           // one byte past it
      {10000, 0, true},              // an empty range at the end
      {0xFFFFF000U, 0x2000, false},  // offset and length wrap in 32 bits
  };
  // The last case needs a sum wider than 32 bits: 0xFFFFF000 + 0x2000 wraps to 0x1000, which is
  // 4096 and would pass as inside the package.
  for (const Case& c : cases) {
    std::string console;
    int result = Write(c.offset, c.length, &console);
    if (c.written) {
      EXPECT_EQ(result, 0) << c.offset << "+" << c.length << "\n" << console;
      EXPECT_FALSE(processes_.argv_commands.empty() && processes_.shell_commands.empty());
    } else {
      EXPECT_EQ(result, -1) << c.offset << "+" << c.length;
      EXPECT_NE(console.find("is beyond the end of " + package_ + " (10000 bytes)\n"), std::string::npos) << console;
      EXPECT_TRUE(processes_.argv_commands.empty()) << "something ran";
      // Reading the kernel command line would be recorded here as well, so the refusal comes
      // before that too.
      EXPECT_TRUE(processes_.shell_commands.empty()) << "something ran";
    }
  }
}

}  // namespace
}  // namespace flash
