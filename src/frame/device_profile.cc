#include "frame/device_profile.h"

#include <cstring>

#include "build_config.h"
#include "frame/update_types.h"

namespace frame {
namespace {

// Copies the name character by character so that the row can be built in a constant expression. A
// longer name is cut at the field's size, and one that fills the field exactly has no terminating
// zero. The default erase block, 0x20000, is 128 KiB; layouts for other chips pass their own.
constexpr FlashPartition Row(const char* name, uint64_t offset, uint64_t size, uint32_t flag,
                             uint32_t erase_block = 0x20000) {
  FlashPartition row{};
  for (std::size_t i = 0; name[i] != '\0' && i < sizeof row.name; ++i) row.name[i] = name[i];
  row.offset = offset;
  row.size = size;
  row.erase_block = erase_block;
  row.flag = flag;
  return row;
}

// Row 0 spans the whole 256 MiB chip and overlaps the others. The index is a row's identity, not
// its place on the chip, and indexes not assigned stay zeroed. From uboot at 0x140000 the
// partitions touch one another up to the chip's end, so resizing one means moving its neighbour:
// config ends at 0x6C0000 + 0x1000000 = 0x16C0000, where kernel starts.
constexpr FlashLayout MakeLayout23() {
  FlashLayout layout{};
  layout[0] = Row("chip", 0x0, 0x10000000, 1);
  layout[1] = Row("uboot", 0x140000, 0x180000, 1);
  layout[2] = Row("env", 0x4C0000, 0x80000, 1);
  layout[3] = Row("config", 0x6C0000, 0x1000000, 1);
  layout[4] = Row("kernel", 0x16C0000, 0xA00000, 1);
  // The last partition on the chip although not the last row: 0x2380000 + 0xDC80000 = 0x10000000,
  // the size of the chip row.
  layout[5] = Row("program", 0x2380000, 0xDC80000, 1);
  layout[7] = Row("backenv", 0x20C0000, 0x80000, 1);
  layout[8] = Row("custom", 0x2280000, 0xC0000, 1);
  layout[12] = Row("bootlogo_zh.gz", 0x640000, 0x80000, 0);
  layout[13] = Row("bootlogo_en.gz", 0x5C0000, 0x80000, 0);
  layout[14] = Row("bootlogo_non.gz", 0x540000, 0x80000, 0);
  layout[15] = Row("fenv", 0x440000, 0x80000, 1);
  layout[17] = Row("erasecnt", 0x2240000, 0x40000, 1);
  layout[18] = Row("panic", 0x2140000, 0x100000, 1);
  layout[19] = Row("ubootbak", 0x2C0000, 0x180000, 1);
  layout[22] = Row("previewlogo.gz", 0x2340000, 0x40000, 1);
  layout[23] = Row("cistop", 0x0, 0x20000, 1);
  layout[24] = Row("cis", 0x20000, 0x20000, 1);
  return layout;
}

constexpr FlashLayout kLayout23 = MakeLayout23();

// NOR boards with MTD partitions (profiles 12, 13): a 16 MiB chip with 64 KiB
// erase blocks, the boot loader at the start of the chip.
constexpr uint32_t kNorBlock = 0x10000;
// Apart from the chip row, the partitions cover the 16 MiB without gap or overlap. In address
// order custom follows program at 0x600000 + 0x900000 = 0xF00000, and backenv ends at 0x1000000.
// Each offset and size is a multiple of kNorBlock, so erasing one partition's blocks cannot reach
// into the next.
constexpr FlashLayout MakeLayout24() {
  FlashLayout layout{};
  layout[0] = Row("chip", 0x0, 0x1000000, 1, kNorBlock);
  layout[1] = Row("uboot", 0x0, 0x80000, 1, kNorBlock);
  layout[2] = Row("env", 0x80000, 0x80000, 1, kNorBlock);
  layout[3] = Row("config", 0x100000, 0x100000, 1, kNorBlock);
  layout[4] = Row("kernel", 0x200000, 0x400000, 1, kNorBlock);
  layout[5] = Row("program", 0x600000, 0x900000, 1, kNorBlock);
  layout[7] = Row("backenv", 0xF80000, 0x80000, 1, kNorBlock);
  layout[8] = Row("custom", 0xF00000, 0x80000, 1, kNorBlock);
  return layout;
}

// eMMC boards (profiles 15-18): offsets are the partitions' starts on the
// device; the kernel partition ends in half a megabyte.
constexpr uint32_t kEmmcBlock = 0x200;
// Unlike the chip layouts, this one leaves gaps, such as 0x200000 to 0x300000 between uboot and
// config, and has no row at index 2.
constexpr FlashLayout MakeLayout25() {
  FlashLayout layout{};
  layout[0] = Row("mmc", 0x0, 0x1D00000, 1, kEmmcBlock);
  layout[1] = Row("uboot", 0x100000, 0x100000, 1, kEmmcBlock);
  layout[3] = Row("config", 0x300000, 0x200000, 1, kEmmcBlock);
  // 0x480000 is 4.5 MiB. Given this size, WriteEmmc gets 4 whole megabytes and switches to a byte
  // count for an image above 4194304 bytes, so that the last half megabyte is not lost.
  layout[4] = Row("kernel", 0x500000, 0x480000, 1, kEmmcBlock);
  layout[5] = Row("program", 0xA00000, 0x800000, 1, kEmmcBlock);
  layout[6] = Row("activex", 0x1200000, 0x100000, 1, kEmmcBlock);
  return layout;
}

// NOR boards whose partitions have disk names (profiles 5, 10): a 16 MiB chip,
// the partition table first.
constexpr FlashLayout MakeLayout26() {
  // Index 2 holds parttable here, where layouts 23 and 24 hold env, so code using a fixed index
  // must know which layout it has. The partitions touch from 0 up to 0xF40000, the end of
  // bootlogo_non.gz; no row but chip covers the rest.
  FlashLayout layout{};
  layout[0] = Row("chip", 0x0, 0x1000000, 1, kNorBlock);
  layout[1] = Row("uboot", 0x10000, 0x70000, 1, kNorBlock);
  layout[2] = Row("parttable", 0x0, 0x10000, 1, kNorBlock);
  layout[3] = Row("config", 0xD80000, 0x100000, 1, kNorBlock);
  layout[4] = Row("kernel", 0x80000, 0x400000, 1, kNorBlock);
  layout[5] = Row("program", 0x480000, 0x800000, 1, kNorBlock);
  layout[6] = Row("activex", 0xC80000, 0x100000, 1, kNorBlock);
  layout[12] = Row("bootlogo_zh.gz", 0xE80000, 0x40000, 0, kNorBlock);
  layout[13] = Row("bootlogo_en.gz", 0xEC0000, 0x40000, 0, kNorBlock);
  layout[14] = Row("bootlogo_non.gz", 0xF00000, 0x40000, 0, kNorBlock);
  return layout;
}

// The registry below stores the addresses of these constants, so they must live for the whole
// program, as namespace-scope objects do.
constexpr FlashLayout kLayout24 = MakeLayout24();
constexpr FlashLayout kLayout25 = MakeLayout25();
constexpr FlashLayout kLayout26 = MakeLayout26();

// One braced entry of a profile row. The slot number and the index stored in it are separate
// numberings: {6, 4, "/dev/mtd5"} puts index 4 into slot 6. Both are integers, so swapping them
// still compiles. The device names are string literals, which the slots can point to without
// owning.
struct SlotValue {
  int slot;
  int32_t index;
  const char* device;
};

// Turns a sparse list into a full profile; N is deduced, so rows may list different numbers of
// slots. Slots not listed keep their default value, and a slot listed twice would keep the later
// entry. Slot numbers must lie within the slots array. The layout is not set here, because it is
// chosen separately.
template <std::size_t N>
constexpr DeviceProfile Profile(int32_t kind, uint32_t supported, const SlotValue (&values)[N]) {
  DeviceProfile profile{};
  profile.storage_kind = kind;
  profile.supported_types = supported;
  for (const SlotValue& value : values) {
    profile.slots[static_cast<std::size_t>(value.slot)] = PartitionSlot{value.index, value.device};
  }
  return profile;
}

// The profile table, one row per board of the family, in id order.
const std::array<ProfileRow, kProfileCount> kProfiles = {{
    {0, Profile(kStorageNand, 0xff,
                {{1, 0, "/dev/mtd1"},
                 {2, 1, "/dev/mtd2"},
                 {3, 2, "/dev/mtd3"},
                 {4, 3, "/dev/mtd4"},
                 {6, 4, "/dev/mtd5"},
                 {8, 5, "/dev/mtd6"},
                 {9, 9, "/dev/mtd7"}})},
    {1, Profile(kStorageNand, 0x1f,
                {{1, 0, "/dev/mtd1"},
                 {2, 1, "/dev/mtd2"},
                 {3, 2, "/dev/mtd3"},
                 {4, 3, "/dev/mtd4"},
                 {6, 4, "/dev/mtd5"},
                 {9, 9, "/dev/mtd6"}})},
    {2, Profile(kStorageNand, 0x1f,
                {{1, 0, "/dev/mtd1"},
                 {2, 1, "/dev/mtd2"},
                 {3, 2, "/dev/mtd3"},
                 {4, 3, "/dev/mtd4"},
                 {6, 4, "/dev/mtd5"},
                 {8, 5, "/dev/mtd6"},
                 {9, 9, "/dev/mtd7"}})},
    {3, Profile(kStorageNor, 0x7ff,
                {{1, 0, "/dev/mtd1"},
                 {2, 1, "/dev/mtd2"},
                 {3, 2, "/dev/mtd3"},
                 {4, 3, "/dev/mtd4"},
                 {6, 4, "/dev/mtd5"},
                 {8, 5, "/dev/mtd6"},
                 {9, 9, "/dev/mtd8"},
                 {10, 1, "/dev/mtd2"},
                 {11, 7, "/dev/mtd2"},
                 {12, 11, "/dev/mtd9"},
                 {13, 12, "/dev/mtd10"},
                 {14, 13, "/dev/mtd11"}})},
    {4, Profile(kStorageNor, 0xff,
                {{1, 0, "/dev/mtd1"},
                 {2, 1, "/dev/mtd2"},
                 {3, 2, "/dev/mtd3"},
                 {4, 3, "/dev/mtd4"},
                 {6, 4, "/dev/mtd5"},
                 {8, 5, "/dev/mtd7"},
                 {9, 9, "/dev/mtd8"},
                 {10, 1, "/dev/mtd2"},
                 {11, 7, "/dev/mtd2"}})},
    {5, Profile(kStorageNor, 0x107f,
                {{0, 0, "/dev/parttable"},
                 {1, 1, "/dev/sda1"},
                 {2, 10, "/dev/bootlogo_zh"},
                 {3, 2, "/dev/sda7"},
                 {4, 3, "/dev/sda3"},
                 {6, 4, "/dev/sda8"},
                 {8, 5, "/dev/sda6"},
                 {10, 6, "/dev/bootlogo_en"},
                 {11, 7, "/dev/bootlogo_non"},
                 {13, 15, "/dev/sda5"}})},
    {6, Profile(kStorageNand, 0x8ff,
                {{1, 0, "/dev/mtd1"},
                 {3, 2, "/dev/mtd3"},
                 {4, 3, "/dev/mtd4"},
                 {6, 4, "/dev/mtd5"},
                 {8, 5, "/dev/mtd6"},
                 {9, 9, "/dev/mtd7"},
                 {15, 14, "/dev/mtd9"}})},
    {7, Profile(kStorageNand, 0x27ff,
                {{1, 0, "/dev/mtd1"},
                 {2, 1, "/dev/mtd2"},
                 {3, 2, "/dev/mtd3"},
                 {4, 3, "/dev/mtd4"},
                 {6, 4, "/dev/mtd5"},
                 {8, 5, "/dev/mtd6"},
                 {9, 9, "/dev/mtd8"},
                 {10, 1, "/dev/mtd2"},
                 {11, 7, "/dev/mtd2"},
                 {12, 11, "/dev/mtd9"},
                 {13, 12, "/dev/mtd10"},
                 {14, 13, "/dev/mtd11"}})},
    {8, Profile(kStorageNand, 0x20ff,
                {{1, 0, "/dev/mtd1"},
                 {2, 1, "/dev/mtd2"},
                 {3, 2, "/dev/mtd3"},
                 {4, 3, "/dev/mtd4"},
                 {6, 4, "/dev/mtd5"},
                 {8, 5, "/dev/mtd6"},
                 {9, 9, "/dev/mtd7"}})},
    {9, Profile(
            kStorageNand, 0xdf,
            {{1, 0, "/dev/mtd1"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"}, {6, 4, "/dev/mtd5"}, {9, 9, "/dev/mtd7"}})},
    {10, Profile(kStorageNor, 0x107f,
                 {{0, 0, "/dev/parttable"},
                  {1, 1, "/dev/sda1"},
                  {2, 10, "/dev/bootlogo_zh"},
                  {3, 2, "/dev/sda7"},
                  {4, 3, "/dev/sda3"},
                  {6, 4, "/dev/sda8"},
                  {7, 16, "/dev/sda9"},
                  {8, 5, "/dev/sda6"},
                  {10, 6, "/dev/bootlogo_en"},
                  {11, 7, "/dev/bootlogo_non"},
                  {13, 15, "/dev/sda5"}})},
    {11, Profile(kStorageEmmc, 0xff,
                 {{1, 0, "/dev/mmcblk0p1"},
                  {2, 1, "/dev/mmcblk0p3"},
                  {3, 2, "/dev/mmcblk0p6"},
                  {4, 3, "/dev/mmcblk0p7"},
                  {6, 4, "/dev/mmcblk0p8"},
                  {8, 5, "/dev/mmcblk0p9"},
                  {9, 9, "/dev/mmcblk0p12"},
                  {10, 6, "/dev/mmcblk0p4"},
                  {11, 7, "/dev/mmcblk0p5"}})},
    {12, Profile(kStorageNor, 0xdf,
                 {{1, 0, "/dev/mtd1"},
                  {2, 1, "/dev/mtd2"},
                  {3, 2, "/dev/mtd3"},
                  {4, 3, "/dev/mtd4"},
                  {6, 4, "/dev/mtd5"},
                  {9, 9, "/dev/mtd7"},
                  {10, 6, "/dev/mtd2"},
                  {11, 7, "/dev/mtd2"}})},
    {13, Profile(kStorageNor, 0xdf,
                 {{1, 0, "/dev/mtd1"},
                  {2, 1, "/dev/mtd2"},
                  {3, 2, "/dev/mtd3"},
                  {4, 3, "/dev/mtd4"},
                  {6, 4, "/dev/mtd5"},
                  {9, 9, "/dev/mtd7"},
                  {10, 6, "/dev/mtd2"},
                  {11, 7, "/dev/mtd2"}})},
    {14, Profile(kStorageNand, 0xc0df,
                 {{1, 0, "/dev/mtd2"},
                  {3, 2, "/dev/mtd8"},
                  {4, 3, "/dev/mtd9"},
                  {6, 4, "/dev/mtd13"},
                  {9, 9, "/dev/mtd7"},
                  {16, 15, "/dev/mtd0"},
                  {17, 16, "/dev/mtd1"}})},
    {15, Profile(kStorageEmmc, 0x40ff,
                 {{1, 0, "/dev/mmcblk0p1"},
                  {3, 2, "/dev/mmcblk0p3"},
                  {4, 3, "/dev/mmcblk0p4"},
                  {6, 4, "/dev/mmcblk0p5"},
                  {8, 5, "/dev/mmcblk0p6"},
                  {9, 9, "/dev/mmcblk0p8"},
                  {16, 15, "/dev/mmcblk0p15"}})},
    {16, Profile(kStorageEmmc, 0x100ff,
                 {{1, 0, "/dev/mmcblk0p1"},
                  {3, 2, "/dev/mmcblk0p3"},
                  {4, 3, "/dev/mmcblk0p4"},
                  {6, 4, "/dev/mmcblk0p5"},
                  {8, 5, "/dev/mmcblk0p6"},
                  {9, 9, "/dev/mmcblk0p8"},
                  {18, 17, "/dev/mmcblk0p15"}})},
    {17, Profile(kStorageEmmc, 0x40ff,
                 {{1, 0, "/dev/mmcblk0p1"},
                  {3, 2, "/dev/mmcblk0p3"},
                  {4, 3, "/dev/mmcblk0p4"},
                  {6, 4, "/dev/mmcblk0p5"},
                  {8, 5, "/dev/mmcblk0p6"},
                  {9, 9, "/dev/mmcblk0p8"},
                  {16, 15, "/dev/mmcblk0p14"}})},
    {18, Profile(kStorageEmmc, 0x40ff,
                 {{1, 0, "/dev/mmcblk0p1"},
                  {3, 2, "/dev/mmcblk0p3"},
                  {4, 3, "/dev/mmcblk0p4"},
                  {6, 4, "/dev/mmcblk0p5"},
                  {8, 5, "/dev/mmcblk0p6"},
                  {9, 9, "/dev/mmcblk0p8"},
                  {16, 15, "/dev/mmcblk0p15"}})},
}};

// The ids are searched for, not used as positions, so entries may stand in any order. A new layout
// needs an entry here, and kLayoutRegistrySize must have room for it, before SelectDeviceProfile
// can accept its id.
const std::array<LayoutEntry, kLayoutRegistrySize> kRegistry = {
    {{23, &kLayout23}, {24, &kLayout24}, {25, &kLayout25}, {26, &kLayout26}}};

// A copy of the chosen table row with its layout added; the constant table itself is never
// changed. Callers of CurrentProfile hold a reference to this object, so a later selection changes
// what they see.
DeviceProfile current_profile{};
// Set only after a successful selection. Until then each CurrentProfile call tries the default
// again.
bool profile_selected = false;

}  // namespace

// Compares text, not pointers, so a path built at run time matches too. An unused slot or a null
// target matches nothing. Several slots may share a device: in profile 12, "/dev/mtd2" is slot 2,
// 10 and 11 at once, so one match does not exclude another and the order of a caller's tests
// matters.
bool DeviceProfile::IsSlot(int n, const char* target) const {
  const PartitionSlot& s = slot(n);
  return s.device != nullptr && target != nullptr && std::strcmp(s.device, target) == 0;
}

// These rows are as Profile() built them, without a chosen layout; code that needs the layout
// takes CurrentProfile after a selection.
const std::array<ProfileRow, kProfileCount>& ProfileTable() {
  return kProfiles;
}
const std::array<LayoutEntry, kLayoutRegistrySize>& LayoutRegistry() {
  return kRegistry;
}

const FlashLayout* FindLayout(int32_t id) {
  for (const LayoutEntry& entry : kRegistry) {
    // An entry with a null layout is passed over, so a non-null result always points to a layout.
    if (entry.layout != nullptr && entry.id == id) return entry.layout;
  }
  return nullptr;
}

int SelectDeviceProfile(int32_t profile_id, int32_t layout_id) {
  const ProfileRow* found = nullptr;
  for (const ProfileRow& row : kProfiles) {
    if (row.id == profile_id) {
      found = &row;
      break;
    }
  }
  const FlashLayout* layout = FindLayout(layout_id);
  // Both ids are resolved before anything is stored, so an unknown one returns -1 and leaves the
  // previous selection whole.
  if (layout == nullptr || found == nullptr) return -1;
  current_profile = found->profile;
  // Must follow the copy above, which overwrites the layout pointer along with everything else.
  current_profile.layout = layout;
  profile_selected = true;
  return 0;
}

int SelectDeviceProfile() {
  return SelectDeviceProfile(build_config::kProfileId, build_config::kLayoutId);
}

const DeviceProfile& CurrentProfile() {
  // An explicit selection made earlier stays in force. The result is not examined: if the
  // configured ids are unknown, the caller gets the profile in its initial state.
  if (!profile_selected) SelectDeviceProfile();
  return current_profile;
}

bool IsFullUpdate(uint32_t update_type) {
  // XOR leaves the bits in which the request and the board differ, and the mask drops those
  // outside kTypeAll. With 0xdf supported, a request of 0xdf leaves 0 and is full; 0xff leaves
  // 0x20 and is not, provided kTypeAll contains that bit. An extra type therefore counts against a
  // full update just as a missing one does.
  return ((update_type ^ CurrentProfile().supported_types) & kTypeAll) == 0;
}

}  // namespace frame
