/*
 * Checks the table of device profiles, the flash layouts, and the selection that pairs one profile
 * with one layout. SelectDeviceProfile sets process-wide state that CurrentProfile and
 * IsFullUpdate read afterwards, so a selection has to come before either of them. Tests that pick
 * another pair end with a plain SelectDeviceProfile(), which puts the default, profile 9 with
 * layout 23, back for the tests that follow.
 */
#include "frame/device_profile.h"

#include <gtest/gtest.h>

#include <cstring>

#include "frame/update_types.h"

namespace frame {
namespace {

TEST(ProfileTest, TableRowsMatchTheirIds) {
  const auto& table = ProfileTable();
  ASSERT_EQ(table.size(), 19u);
  // A profile's id equals its index, so the checks below can index the table with an id directly.
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].id, static_cast<int32_t>(i));
  struct Expect {
    int id;
    int32_t kind;
    uint32_t mask;
  } expected[] = {{0, 2, 0xff},  {3, 1, 0x7ff},   {5, 1, 0x107f},   {9, 2, 0xdf},
                  {11, 3, 0xff}, {14, 2, 0xc0df}, {16, 3, 0x100ff}, {18, 3, 0x40ff}};
  for (const Expect& e : expected) {
    EXPECT_EQ(table[static_cast<std::size_t>(e.id)].profile.storage_kind, e.kind) << e.id;
    EXPECT_EQ(table[static_cast<std::size_t>(e.id)].profile.supported_types, e.mask) << e.id;
  }
  EXPECT_STREQ(table[16].profile.slot(kSlotNamedPartition).device, "/dev/mmcblk0p15");
  EXPECT_EQ(table[16].profile.slot(kSlotNamedPartition).package_index, 17);
  EXPECT_STREQ(table[14].profile.slot(kSlotProgram).device, "/dev/mtd13");
}

TEST(ProfileTest, TheBuildSelectsProfileNineWithLayout23) {
  ASSERT_EQ(SelectDeviceProfile(), 0);
  const DeviceProfile& p = CurrentProfile();
  EXPECT_EQ(p.storage_kind, kStorageNand);
  EXPECT_EQ(p.supported_types, 0xdfu);
  ASSERT_NE(p.layout, nullptr);
  EXPECT_STREQ(p.row(kRowKernel).name, "kernel");
  EXPECT_EQ(p.row(kRowKernel).size, 0xA00000u);
  EXPECT_EQ(p.row(kRowProgram).offset, 0x2380000u);
  EXPECT_EQ(p.row(0).size, 0x10000000u);
  EXPECT_EQ(p.row(kRowActivex).size, 0u);  // no web control partition in this layout
  EXPECT_EQ(p.row(14).flag, 0u);
  EXPECT_TRUE(p.IsSlot(kSlotKernel, "/dev/mtd4"));
  EXPECT_TRUE(p.IsSlot(kSlotProgram, "/dev/mtd5"));
  EXPECT_FALSE(p.IsSlot(kSlotActivex, "/dev/mtd6"));  // slot without a device matches nothing
  EXPECT_FALSE(p.IsSlot(kSlotActivex, nullptr));
  EXPECT_EQ(p.slot(kSlotProgram).package_index + kUpdateToolIndexFromProgram, 8);
}

TEST(ProfileTest, EveryRegisteredLayoutKeepsItsRowsOnItsChip) {
  // Layouts of the NOR (24), eMMC (25) and disk-named NOR (26) boards beside 23.
  for (int32_t id : {23, 24, 25, 26}) {
    const FlashLayout* layout = FindLayout(id);
    ASSERT_NE(layout, nullptr) << id;
    // Row 0 describes the whole chip. It gives the upper bound for the other rows, which is why
    // the loop starts at 1.
    const FlashPartition& chip = (*layout)[0];
    for (std::size_t n = 1; n < layout->size(); ++n) {
      const FlashPartition& row = (*layout)[n];
      // A size of 0 marks a partition that this board lacks, so its offset means nothing.
      if (row.size == 0) continue;
      EXPECT_LE(row.offset + row.size, chip.size) << id << " row " << n;
      // Flash is erased in whole blocks, so a row starting inside a block would lose data to its
      // neighbour's erase.
      EXPECT_EQ(row.offset % row.erase_block, 0u) << id << " row " << n;
    }
  }
  struct Board {
    int32_t profile;
    int32_t layout;
    int32_t kind;
  } boards[] = {{12, 24, kStorageNor}, {13, 24, kStorageNor}, {16, 25, kStorageEmmc}, {5, 26, kStorageNor}};
  for (const Board& b : boards) {
    ASSERT_EQ(SelectDeviceProfile(b.profile, b.layout), 0) << b.profile;
    EXPECT_EQ(CurrentProfile().storage_kind, b.kind);
    EXPECT_NE(CurrentProfile().row(kRowKernel).size, 0u);
    EXPECT_NE(CurrentProfile().row(kRowProgram).size, 0u);
  }
  ASSERT_EQ(SelectDeviceProfile(), 0);
}

TEST(ProfileTest, UnknownIdsAreRefused) {
  // One unknown id is enough to refuse the pair: layout 22 here, and below it profile 19, one past
  // the last table row.
  EXPECT_EQ(SelectDeviceProfile(9, 22), -1);
  EXPECT_EQ(SelectDeviceProfile(19, 23), -1);
  EXPECT_EQ(FindLayout(0), nullptr);
  ASSERT_EQ(SelectDeviceProfile(), 0);
}

TEST(ProfileTest, FullUpdateAgreesWithTheSupportedMaskInTheAllBits) {
  ASSERT_EQ(SelectDeviceProfile(), 0);  // 0xdf
  // Only the bits in 0xa3 are compared, on both sides. The mask 0xdf & 0xa3 gives 0x83, so 0x83 is
  // full here and extra bits outside 0xa3 do not matter. With the mask 0x7ff the result is 0xa3,
  // so 0x83 is no longer enough.
  EXPECT_TRUE(IsFullUpdate(0x83 | kTypeFirstPass));
  EXPECT_TRUE(IsFullUpdate(0x83 | kTypeBootLoader));
  EXPECT_FALSE(IsFullUpdate(0x3));
  EXPECT_FALSE(IsFullUpdate(0xa3));          // activex is not supported here
  ASSERT_EQ(SelectDeviceProfile(3, 23), 0);  // 0x7ff
  EXPECT_TRUE(IsFullUpdate(0xa3));
  EXPECT_FALSE(IsFullUpdate(0x83));
  ASSERT_EQ(SelectDeviceProfile(), 0);
}

}  // namespace
}  // namespace frame
