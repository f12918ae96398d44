// The decision of one component write, before anything is erased.

#include "flash/write_plan.h"

#include <gtest/gtest.h>

#include <string>

#include "frame/device_profile.h"

namespace flash {
namespace {

constexpr uint32_t kBlock = 0x20000;
constexpr uint64_t kMiB = 0x100000;

struct PlanCase {
  const char* what;
  int32_t profile;
  int32_t layout;
  const char* target;
  uint32_t length;
  uint32_t flash_offset;  // NOR
  LandingSite site;
  WriteAction action;
  ReadBack read_back;
  const char* reason;  // part of the refusal
};

ImageWritePlan Decide(const PlanCase& c, WriteSource source = WriteSource::kPackageImage,
                      RootFacts facts = {false, true, false, false}) {
  EXPECT_EQ(frame::SelectDeviceProfile(c.profile, c.layout), 0);
  const frame::DeviceProfile& profile = frame::CurrentProfile();
  ImageWriteRequest request;
  request.source = source;
  request.target = c.target;
  request.kind = profile.storage_kind;
  request.data_offset = 4096;
  request.data_length = c.length;
  request.flash_offset = c.flash_offset;
  const int row = LayoutRowOfSlot(SlotOfTarget(profile, c.target));
  EXPECT_GE(row, 0) << c.target;
  request.row_offset = profile.row(row).offset;
  request.row_size = profile.row(row).size;
  request.row_known = true;
  return PlanImageWrite(profile, request, facts, c.site);
}

LandingSite Nand(uint64_t size, std::vector<uint64_t> bad = {}) {
  LandingSite site;
  site.known = true;
  site.size = size;
  site.erase_size = kBlock;
  site.bad_blocks = std::move(bad);
  return site;
}

class WritePlanTest : public ::testing::Test {
 protected:
  void TearDown() override { frame::SelectDeviceProfile(); }
};

TEST_F(WritePlanTest, EachWriteIsBoundedByWhereItLands) {
  const LandingSite unknown;  // the package tool: the layout's row decides
  const PlanCase cases[] = {
      // Empty components write nothing on every kind of storage.
      {"NAND kernel, empty", 9, 23, "/dev/mtd4", 0, 0, Nand(10 * kMiB), WriteAction::kNothing, ReadBack::kNone, ""},
      {"NAND program, empty", 9, 23, "/dev/mtd5", 0, 0, Nand(32 * kMiB), WriteAction::kNothing, ReadBack::kNone, ""},
      {"NAND boot loader, empty", 9, 23, "/dev/mtd1", 0, 0, unknown, WriteAction::kNothing, ReadBack::kNone, ""},
      {"NOR kernel, empty", 12, 24, "/dev/mtd4", 0, 0x200000, unknown, WriteAction::kNothing, ReadBack::kNone, ""},
      {"eMMC kernel, empty", 15, 25, "/dev/mmcblk0p4", 0, 0, unknown, WriteAction::kNothing, ReadBack::kNone, ""},
      // NAND: the partition's good blocks.
      {"NAND kernel filling its partition", 9, 23, "/dev/mtd4", 10 * kMiB, 0, Nand(10 * kMiB), WriteAction::kWrite,
       ReadBack::kSkippingBadBlocks, ""},
      {"NAND 12 MiB kernel for 10 MiB", 9, 23, "/dev/mtd4", 12 * kMiB, 0, Nand(10 * kMiB), WriteAction::kRefused,
       ReadBack::kNone, "image of 12582912 bytes does not fit in /dev/mtd4 (10485760 bytes)"},
      {"NAND kernel that fits only without its bad block", 9, 23, "/dev/mtd4", 10 * kMiB - kBlock + 1, 0,
       Nand(10 * kMiB, {3 * kBlock}), WriteAction::kRefused, ReadBack::kNone,
       "(10354688 bytes in its good blocks, 1 bad)"},
      {"NAND kernel beside a bad block", 9, 23, "/dev/mtd4", 10 * kMiB - kBlock, 0, Nand(10 * kMiB, {3 * kBlock}),
       WriteAction::kWrite, ReadBack::kSkippingBadBlocks, ""},
      {"NAND device smaller than its row", 9, 23, "/dev/mtd5", 32 * kMiB + 1, 0, Nand(32 * kMiB), WriteAction::kRefused,
       ReadBack::kNone, "does not fit in /dev/mtd5"},
      {"NAND without device facts: the row", 9, 23, "/dev/mtd4", 0xA00001, 0, unknown, WriteAction::kRefused,
       ReadBack::kNone, "(10485760 bytes)"},
      // NOR: the chip address inside the target's row of the layout.
      {"NOR kernel at its partition", 12, 24, "/dev/mtd4", 4 * kMiB, 0x200000, unknown, WriteAction::kWrite,
       ReadBack::kStraight, ""},
      {"NOR kernel 64 KiB too long", 12, 24, "/dev/mtd4", 4 * kMiB + 0x10000, 0x200000, unknown, WriteAction::kRefused,
       ReadBack::kNone, "does not fit in /dev/mtd4 (0x200000 to 0x600000)"},
      {"NOR kernel at the boot loader's place", 12, 24, "/dev/mtd4", 0x1000, 0, unknown, WriteAction::kRefused,
       ReadBack::kNone, "at 0x0 does not fit in /dev/mtd4"},
      {"NOR boot loader at 0", 12, 24, "/dev/mtd1", 0x80000, 0, unknown, WriteAction::kWrite, ReadBack::kStraight, ""},
      {"NOR program past the chip", 12, 24, "/dev/mtd5", 0x900000, 0x600000, Nand(0xC00000), WriteAction::kRefused,
       ReadBack::kNone, "beyond the end of /dev/mtd0"},
      // eMMC: the partition's row.
      {"eMMC kernel filling its partition", 15, 25, "/dev/mmcblk0p4", 0x480000, 0, unknown, WriteAction::kWrite,
       ReadBack::kStraight, ""},
      {"eMMC kernel one byte too long", 15, 25, "/dev/mmcblk0p4", 0x480001, 0, unknown, WriteAction::kRefused,
       ReadBack::kNone, "does not fit in /dev/mmcblk0p4 (4718592 bytes)"},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ImageWritePlan plan = Decide(c);
    EXPECT_EQ(plan.action, c.action);
    EXPECT_EQ(plan.read_back, c.read_back);
    if (c.action == WriteAction::kRefused) {
      // The words the writer reports, one line; the package tool shows them without the line end.
      EXPECT_EQ(plan.refusal.code(), frame::kResultFailed);
      EXPECT_EQ(plan.refusal.words(), plan.reason() + "\n");
      EXPECT_NE(plan.reason().find(c.reason), std::string::npos) << plan.reason();
    } else {
      EXPECT_TRUE(plan.refusal.ok()) << plan.refusal.words();
      EXPECT_EQ(plan.reason(), "");
    }
    if (c.action == WriteAction::kWrite) {
      EXPECT_EQ(plan.length, c.length);
      EXPECT_EQ(plan.offset, frame::CurrentProfile().storage_kind == frame::kStorageNor ? c.flash_offset : 0u);
    }
  }
}

TEST_F(WritePlanTest, NorImagesLandOnTheWholeChipAtTheirChipAddress) {
  const PlanCase kernel{"", 12, 24, "/dev/mtd4", 0x1234, 0x210000, {}, WriteAction::kWrite, ReadBack::kStraight, ""};
  ImageWritePlan plan = Decide(kernel);
  EXPECT_EQ(plan.device, "/dev/mtd0");
  EXPECT_EQ(plan.chip_address, 0x210000u);
  // A whole file goes to the partition's own device, from its start.
  plan = Decide(kernel, WriteSource::kWholeFile);
  EXPECT_EQ(plan.device, "/dev/mtd4");
  EXPECT_EQ(plan.offset, 0u);
  EXPECT_EQ(plan.chip_address, 0x200000u);
}

TEST_F(WritePlanTest, WritersWithTheirOwnLayoutAreNotReadBack) {
  const RootFacts ubifs{false, false, false, false};
  const RootFacts yaffs2{true, false, false, false};
  struct Case {
    const char* target;
    RootFacts facts;
    const char* writer;
    ReadBack read_back;
  } cases[] = {
      {"/dev/mtd1", ubifs, "nandwrite_mboot", ReadBack::kOutsideThisSystem},
      {"/dev/mtd5", yaffs2, "nandwrite", ReadBack::kOutsideThisSystem},  // "-o"
      {"/dev/mtd4", yaffs2, "nandwrite", ReadBack::kSkippingBadBlocks},  // "-p"
      {"/dev/mtd1", yaffs2, "nandwrite", ReadBack::kSkippingBadBlocks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const PlanCase write{"", 9, 23, c.target, 5000, 0, Nand(10 * kMiB), WriteAction::kWrite, c.read_back, ""};
    const ImageWritePlan plan = Decide(write, WriteSource::kPackageImage, c.facts);
    EXPECT_EQ(plan.writer, c.writer);
    EXPECT_EQ(plan.read_back, c.read_back);
  }
}

TEST_F(WritePlanTest, GoodBytesCountEachBadBlockOnce) {
  EXPECT_EQ(GoodBytes(10 * kMiB, kBlock, {}), 10 * kMiB);
  EXPECT_EQ(GoodBytes(10 * kMiB, kBlock, {0, 5 * kBlock}), 10 * kMiB - 2 * kBlock);
  EXPECT_EQ(GoodBytes(kBlock, kBlock, {0, 7 * kBlock}), 0u);  // a bad block past the end counts nothing
}

}  // namespace
}  // namespace flash
