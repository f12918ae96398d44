// The flash writer on a simulated flash: what lands where, what is left alone, the
// read-back and the retries from an erased partition.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash/flash_writer.h"
#include "frame/device_profile.h"
#include "frame/expected_bytes.h"
#include "support/fake_platform_test.h"

namespace flash {
namespace {

constexpr uint32_t kBlock = 0x20000;
constexpr uint64_t kMiB = 0x100000;
constexpr uint32_t kImageOffset = 8192;
constexpr const char* kPackage = "/mnt/usb/Program.bin";

std::string Pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761U + 1;
  for (char& c : bytes) {
    x = x * 1103515245U + 12345U;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// The checked bytes: equal to `bytes`, as the package check would say.
class Checked final : public frame::ExpectedBytes {
 public:
  explicit Checked(std::string bytes) : bytes_(std::move(bytes)) {}
  void Begin() override { fed_.clear(); }
  void Feed(const uint8_t* data, std::size_t n) override { fed_.append(reinterpret_cast<const char*>(data), n); }
  bool Matches() override { return fed_ == bytes_; }

 private:
  std::string bytes_;
  std::string fed_;
};

class FlashWriterReadBackTest : public testing_support::FakePlatformTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(frame::SelectDeviceProfile(9, 23), 0);
    processes_.pipe_lines["cat /proc/cmdline"] = "root=/dev/mtdblock5 rootfstype=jffs2\n";
    // The NAND partitions of the board, pre-filled with known bytes.
    for (const auto& [device, size] :
         {std::pair<const char*, uint64_t>{"/dev/mtd1", 0x180000}, {"/dev/mtd4", 0xA00000}, {"/dev/mtd5", 0x2000000}}) {
      flash_.AddMtd(device, size);
      flash_.Fill(device, Pattern(size, static_cast<unsigned>(size)));
      before_[device] = flash_.Bytes(device);
    }
  }
  void TearDown() override { frame::SelectDeviceProfile(); }

  // A package holding `image` at kImageOffset.
  void Package(const std::string& image) {
    image_ = image;
    flash_.Fill(kPackage, std::string(kImageOffset, 'h') + image);
  }

  int Write(const char* target, int32_t partition_size, frame::ExpectedBytes* expected) {
    ::testing::internal::CaptureStdout();
    int result = WriteFlashImage(target, kPackage, partition_size, frame::kStorageNand, kImageOffset,
                                 static_cast<uint32_t>(image_.size()), 0, expected);
    console_ = ::testing::internal::GetCapturedStdout();
    return result;
  }

  // The partition's bytes with its bad blocks taken out.
  std::string GoodBlocks(const char* device) {
    const testing_support::FakeDevice& d = flash_.devices[device];
    std::string good;
    for (uint64_t at = 0; at < d.bytes.size(); at += d.erase_size) {
      if (d.bad_blocks.count(at) == 0) good += d.bytes.substr(at, d.erase_size);
    }
    return good;
  }

  void ExpectUntouchedBut(const std::string& written) {
    for (const auto& [device, bytes] : before_) {
      if (device != written) {
        EXPECT_TRUE(flash_.Bytes(device) == bytes) << device << " changed";
      }
    }
  }

  std::map<std::string, std::string> before_;
  std::string image_;
  std::string console_;
};

TEST_F(FlashWriterReadBackTest, AComponentThatDoesNotFitErasesNothing) {
  struct Case {
    const char* what;
    const char* target;
    uint64_t length;
    std::vector<uint64_t> bad_blocks;
  } cases[] = {
      {"12 MiB kernel for 10 MiB", "/dev/mtd4", 12 * kMiB, {}},
      {"kernel that fits only without its bad block", "/dev/mtd4", 10 * kMiB - kBlock + 1, {4 * kBlock}},
      {"program larger than its device", "/dev/mtd5", 32 * kMiB + 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    flash_.devices[c.target].bad_blocks = {c.bad_blocks.begin(), c.bad_blocks.end()};
    Package(Pattern(c.length, 9));
    processes_.argv_commands.clear();
    Checked checked(image_);
    EXPECT_EQ(Write(c.target, 0xA00000, &checked), -1);
    EXPECT_TRUE(processes_.argv_commands.empty()) << "something ran";
    EXPECT_NE(console_.find("does not fit in " + std::string(c.target)), std::string::npos) << console_;
    ExpectUntouchedBut("");
    flash_.devices[c.target].bad_blocks.clear();
  }
}

TEST_F(FlashWriterReadBackTest, AnEmptyComponentLeavesEveryPartitionAsItWas) {
  for (const char* target : {"/dev/mtd1", "/dev/mtd4", "/dev/mtd5"}) {
    SCOPED_TRACE(target);
    Package("");
    processes_.argv_commands.clear();
    EXPECT_EQ(Write(target, 0xA00000, nullptr), 0);
    EXPECT_TRUE(processes_.argv_commands.empty());
    EXPECT_NE(console_.find(std::string("image for ") + target + " is empty, nothing to write\n"), std::string::npos);
    ExpectUntouchedBut("");
  }
}

TEST_F(FlashWriterReadBackTest, AKernelBesideABadBlockIsWrittenWholeAndReadBackSkippingIt) {
  flash_.devices["/dev/mtd4"].bad_blocks = {2 * kBlock};
  Package(Pattern(10 * kMiB - kBlock, 4));
  Checked checked(image_);
  EXPECT_EQ(Write("/dev/mtd4", 0xA00000, &checked), 0) << console_;
  EXPECT_TRUE(GoodBlocks("/dev/mtd4") == image_);
  EXPECT_EQ(flash_.Bytes("/dev/mtd4").substr(2 * kBlock, kBlock), before_["/dev/mtd4"].substr(2 * kBlock, kBlock));
  ExpectUntouchedBut("/dev/mtd4");
}

TEST_F(FlashWriterReadBackTest, ALyingWriterIsRetriedFromAnErasedPartitionOrFailsTheWrite) {
  struct Case {
    const char* what;
    int lying_writes;
    int result;
    std::size_t attempts;
  } cases[] = {
      {"wrong on its first call only", 1, 0, 2},
      {"wrong every time", 10, -1, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    flash_.Fill("/dev/mtd5", before_["/dev/mtd5"]);
    Package(Pattern(900 * 1024 + 5, 3));
    flash_.lying_writes = c.lying_writes;
    flash_.lie_at = 4097;
    processes_.argv_commands.clear();
    clock_.sleeps.clear();
    Checked checked(image_);
    EXPECT_EQ(Write("/dev/mtd5", 0xA00000, &checked), c.result) << console_;
    // Each attempt erases the partition before it writes.
    ASSERT_EQ(processes_.argv_commands.size(), 2 * c.attempts);
    for (std::size_t i = 0; i < c.attempts; ++i) {
      EXPECT_EQ(processes_.argv_commands[2 * i][1], "flash_eraseall");
      EXPECT_EQ(processes_.argv_commands[2 * i + 1][0], "/usr/sbin/nandwrite");
    }
    EXPECT_NE(console_.find("read back of /dev/mtd5 differs from the checked image\nNAND flash write failed[0].\n"),
              std::string::npos)
        << console_;
    EXPECT_EQ(clock_.sleeps.size(), c.attempts - 1);
    if (c.result == 0) {
      EXPECT_TRUE(flash_.Bytes("/dev/mtd5").substr(0, image_.size()) == image_);
      EXPECT_NE(console_.find("Write flash over.\n"), std::string::npos);
    } else {
      EXPECT_NE(console_.find("NAND flash write final failed.\n"), std::string::npos);
      EXPECT_EQ(console_.find("Write flash over."), std::string::npos);
    }
    ExpectUntouchedBut("/dev/mtd5");
  }
}

TEST_F(FlashWriterReadBackTest, BytesThatAreNotTheCheckedOnesFailThoughTheWriterCopiedThemFaithfully) {
  // The package on the stick answers differently after its check.
  Package(Pattern(300 * 1024, 6));
  std::string checked_bytes = image_;
  checked_bytes[1000] = static_cast<char>(checked_bytes[1000] ^ 0x40);
  Checked checked(checked_bytes);
  EXPECT_EQ(Write("/dev/mtd4", 0xA00000, &checked), -1);
  EXPECT_NE(console_.find("NAND flash write final failed.\n"), std::string::npos);
  // Without checked bytes the write is held to the package as it is.
  EXPECT_EQ(Write("/dev/mtd4", 0xA00000, nullptr), 0) << console_;
  EXPECT_TRUE(flash_.Bytes("/dev/mtd4").substr(0, image_.size()) == image_);
}

TEST_F(FlashWriterReadBackTest, NorAndEmmcWritesAreReadBackToo) {
  struct Case {
    int32_t profile;
    int32_t layout;
    int32_t kind;
    const char* target;
    const char* device;  // where the bytes land
    uint32_t flash_offset;
    int32_t partition_size;
  } cases[] = {
      {12, 24, frame::kStorageNor, "/dev/mtd4", "/dev/mtd0", 0x200000, 0x400000},
      {15, 25, frame::kStorageEmmc, "/dev/mmcblk0p4", "/dev/mmcblk0p4", 0, 0x480000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_EQ(frame::SelectDeviceProfile(c.profile, c.layout), 0);
    if (c.kind == frame::kStorageNor) flash_.AddMtd("/dev/mtd0", 0x1000000, 0x10000, platform::kMtdNorFlash);
    Package(Pattern(200 * 1024 + 3, 8));
    for (int lying : {0, 1}) {
      flash_.lying_writes = lying;
      Checked checked(image_);
      ::testing::internal::CaptureStdout();
      int result = WriteFlashImage(c.target, kPackage, c.partition_size, c.kind, kImageOffset,
                                   static_cast<uint32_t>(image_.size()), c.flash_offset, &checked);
      console_ = ::testing::internal::GetCapturedStdout();
      // NOR retries the copy (which erases what it covers); eMMC fails at once.
      EXPECT_EQ(result, c.kind == frame::kStorageNor || lying == 0 ? 0 : -1) << console_;
      EXPECT_EQ(console_.find("differs from the checked image") != std::string::npos, lying == 1) << console_;
      EXPECT_TRUE(flash_.Bytes(c.device).substr(c.flash_offset, image_.size()) == image_ || result != 0);
    }
  }
}

}  // namespace
}  // namespace flash
