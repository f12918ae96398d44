#include "bootenv/boot_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "frame/log.h"
#include "support/fake_mtd.h"
#include "support/fake_platform.h"
#include "support/scratch_dir.h"
#include "versions/version_context.h"

namespace {

using testing_support::FakeChip;
using testing_support::FakeMtd;
using testing_support::FakeProcesses;
using testing_support::ScratchDir;

// Resets the run's version context around each test.
class VersionContextTest : public testing::Test {
 protected:
  VersionContextTest() { versions::TheVersionContext() = versions::VersionContext{}; }
  ~VersionContextTest() override { versions::TheVersionContext() = versions::VersionContext{}; }
  static void SetVersions(const char* local_inner, const char* image_pub) {
    versions::VersionContext& context = versions::TheVersionContext();
    // The size bound cuts a longer version to its field and keeps the terminating zero.
    std::snprintf(context.LocalInnerVersion, sizeof context.LocalInnerVersion, "%s", local_inner);
    std::snprintf(context.ImagePubVersion, sizeof context.ImagePubVersion, "%s", image_pub);
  }
};

// ---------------------------------------------------------------------------
// CheckEnvUpdate

struct CheckCase {
  // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  const char* local_inner;
  const char* board_line;     // first line of /proc/board_type; null: unreadable
  const char* revision_line;  // first line of /proc/uboot_rev; null: unreadable
  const char* image_pub;
  // 1 when the environment needs an update, 0 when it does not.
  int expected;
  const char* console;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CheckCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) {
  *os << c.name;
}

class CheckEnvUpdateTest : public VersionContextTest, public testing::WithParamInterface<CheckCase> {
 protected:
  // Declared before the object that installs it, so it exists first and is destroyed last.
  FakeProcesses processes_;
  platform::ScopedProcesses scoped_processes_{&processes_};
};

// The cases fix the order of precedence. A build that does not match or an exempt board gives 0
// however old the image is. Then an image before the threshold gives 1, and only after that does
// the local revision count. In the first case image V2.22.14 and revision V157 are both old, and
// only the image message appears.
TEST_P(CheckEnvUpdateTest, Decides) {
  const CheckCase& c = GetParam();
  SetVersions(c.local_inner, c.image_pub);
  // An unreadable file is played by leaving its command out of the map.
  if (c.board_line != nullptr) processes_.pipe_lines["cat /proc/board_type"] = c.board_line;
  if (c.revision_line != nullptr) processes_.pipe_lines["cat /proc/uboot_rev"] = c.revision_line;

  // Only the call runs under capture, because a failure report from an expectation also goes to
  // stdout and would end up in the compared text.
  testing::internal::CaptureStdout();
  int answer = bootenv::CheckEnvUpdate();
  std::string console = testing::internal::GetCapturedStdout();

  EXPECT_EQ(answer, c.expected);
  EXPECT_EQ(console, c.console);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckEnvUpdateTest,
    testing::Values(CheckCase{"ImageBeforeThreshold", "TKSLV300R003B03", nullptr, "V157xx\n", "V2.22.14", 1,
                              "Image need to update env\n"},
                    CheckCase{"ImageOfOlderMajorPair", "TKSLV300R003B03", nullptr, "V199\n", "V2.21.99", 1,
                              "Image need to update env\n"},
                    CheckCase{"LocalRevisionBelow58", "TKSLV300R003B03", nullptr, "V157xx\n", "V2.22.15", 1,
                              "Local need to update env\n"},
                    CheckCase{"LocalRevision58", "TKSLV300R003B03", nullptr, "V158xx\n", "V2.22.15", 0, ""},
                    CheckCase{"UnknownRevisionComparesAbove58", "TKSLV300R003B03", nullptr, nullptr, "V2.22.15", 0, ""},
                    CheckCase{"NewerMajorPairChecksTheRevision", "RKSLV300R001B11", "KSL-Q400\n", "V101\n", "V2.23.00",
                              1, "Local need to update env\n"},
                    CheckCase{"ExemptBoard64", "TKSLV300R003B03", "KSL-Q410-R16@64-B\n", "V101\n", "V2.22.14", 0, ""},
                    CheckCase{"ExemptBoard32", "RKSLV300R001B11", "KSL-Q410-R16@32-B\n", "V101\n", "V2.20.00", 0, ""},
                    CheckCase{"LongerBoardNameIsNotExempt", "TKSLV300R003B03", "KSL-Q410-R16@64-BX\n", "V158\n",
                              "V2.22.14", 1, "Image need to update env\n"},
                    CheckCase{"InnerVersionThatGoesOnMatches", "TKSLV300R003B03SP2_build7", nullptr, "V157\n",
                              "V2.22.15", 1, "Local need to update env\n"},
                    CheckCase{"OtherBuild", "TKSLV300R003B02", nullptr, "V101\n", "V2.22.14", 0, ""},
                    CheckCase{"ShortInnerVersion", "TKSLV300R003", nullptr, "V101\n", "V2.22.14", 0, ""},
                    // A revision too short to hold its 3rd and 4th characters says
                    // nothing about the boot loader: no rewrite from step 5.
                    CheckCase{"BlankRevision", "TKSLV300R003B03", nullptr, "\n", "V2.22.15", 0, ""},
                    CheckCase{"TwoCharacterRevision", "TKSLV300R003B03", nullptr, "V1\n", "V2.22.15", 0, ""},
                    CheckCase{"ThreeCharacterRevision", "TKSLV300R003B03", nullptr, "V15\n", "V2.22.15", 0, ""},
                    CheckCase{"FourCharacterRevisionIsCompared", "TKSLV300R003B03", nullptr, "V157\n", "V2.22.15", 1,
                              "Local need to update env\n"},
                    CheckCase{"ShortRevisionWithAnOldImage", "TKSLV300R003B03", nullptr, "V1\n", "V2.22.14", 1,
                              "Image need to update env\n"}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST(EnvThresholdTest, ComparesTheTwoCharacterPairsAsText) {
  EXPECT_FALSE(bootenv::ImageAtOrAfterEnvThreshold("V2.22.14"));
  EXPECT_TRUE(bootenv::ImageAtOrAfterEnvThreshold("V2.22.15"));
  EXPECT_TRUE(bootenv::ImageAtOrAfterEnvThreshold("V2.22.9x"));  // "9x" > "15"
  EXPECT_TRUE(bootenv::ImageAtOrAfterEnvThreshold("V2.23.00"));
  EXPECT_FALSE(bootenv::ImageAtOrAfterEnvThreshold("V2.21.99"));
  // Text too short to hold both pairs counts as before the threshold.
  EXPECT_FALSE(bootenv::ImageAtOrAfterEnvThreshold(""));
  EXPECT_FALSE(bootenv::ImageAtOrAfterEnvThreshold("V2.2"));
}

TEST_F(VersionContextTest, CheckEnvUpdateLogsUnderTheNvramModule) {
  ScratchDir dir;
  FakeProcesses processes;
  platform::ScopedProcesses scoped_processes(&processes);
  // Gives the log line a fixed time, so its start can be compared as text.
  testing_support::FakeClock clock;
  platform::ScopedClock scoped_clock(&clock);
  SetVersions("TKSLV300R003B03", "V2.22.14");
  frame::OpenUpdateLogAt((dir / "update.log").c_str());

  testing::internal::CaptureStdout();
  EXPECT_EQ(bootenv::CheckEnvUpdate(), 1);
  testing::internal::GetCapturedStdout();
  // Closed before the file is read, so that everything written is in it.
  frame::CloseUpdateLog();

  std::ifstream log(dir / "update.log");
  std::stringstream text;
  text << log.rdbuf();
  // The match at position 0 covers the time and the module name; what follows up to the closing
  // bracket is left open.
  EXPECT_EQ(text.str().rfind("2024-03-05 07:08:09[update_nvram.c ", 0), 0U) << text.str();
  EXPECT_NE(text.str().find("]Image need to update env\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// UpdateEnvCrc

constexpr std::uint32_t kSmall = bootenv::kEnvSizeFromThreshold;
// 0x80000 bytes before the threshold against 0x20000 from it on, so crossing the threshold changes
// the range the CRC covers.
constexpr std::uint32_t kLarge = bootenv::kEnvSizeBeforeThreshold;
// Larger than either environment size, so the tests can also see whether bytes behind the
// environment survive.
constexpr std::uint32_t kChipSize = 0x100000;
constexpr const char* kImageFromThreshold = "V2.22.15";
constexpr const char* kImageBeforeThreshold = "V2.22.14";

// The CRC sits in the first four bytes, lowest byte first: db 86 9d 61 reads as 0x619d86db. Each
// byte is widened before its shift, because a byte promoted to int and shifted by 24 could reach
// the sign bit.
std::uint32_t StoredCrc(const std::vector<std::uint8_t>& copy) {
  return static_cast<std::uint32_t>(copy[0]) | static_cast<std::uint32_t>(copy[1]) << 8 |
         static_cast<std::uint32_t>(copy[2]) << 16 | static_cast<std::uint32_t>(copy[3]) << 24;
}

// Covers the environment after its own CRC field, that is 0x1FFFC bytes for a size of 0x20000. The
// same contents therefore have a different range, and in general a different CRC, under each size.
std::uint32_t ComputedCrc(const std::vector<std::uint8_t>& copy, std::uint32_t env_size) {
  return static_cast<std::uint32_t>(::crc32(0L, copy.data() + 4, env_size - 4));
}

bool ValidUnder(const std::vector<std::uint8_t>& copy, std::uint32_t env_size) {
  // The length is checked first, so the CRC never reads past a copy that is too short.
  return copy.size() >= env_size && StoredCrc(copy) == ComputedCrc(copy, env_size);
}

// Environment contents: name=value pairs, then filler that differs per copy.
std::vector<std::uint8_t> EnvContents(std::uint8_t seed) {
  // The division by 4099 shifts the pattern slowly, so it does not simply repeat every 256 bytes
  // and a misplaced block would show. The first four bytes are filler, not a computed CRC; a test
  // that needs a valid copy stamps it.
  std::vector<std::uint8_t> bytes(kChipSize);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 17U + seed + i / 4099U);
  const char pairs[] = "bootdelay=1\0baudrate=115200\0bootcmd=run boot_nand\0";
  // The pairs start behind the CRC field. sizeof counts the literal's own zero after the last
  // written one, so the list ends with two zeros, the usual end mark of such an environment.
  std::memcpy(bytes.data() + 4, pairs, sizeof pairs);
  return bytes;
}

class UpdateEnvCrcTest : public VersionContextTest {
 protected:
  // Only describes the chips; they are attached later, so a test can first change a size or make
  // an erase fail. With blocks of 0x20000 the small environment fills one block and the large one
  // four.
  UpdateEnvCrcTest() {
    FakeChip chip;
    chip.size = kChipSize;
    chip.erase_size = 0x20000;
    env_chip_ = chip;
    bak_chip_ = chip;
  }
  void AttachBoth() {
    mtd_.Attach(env_, env_chip_);
    mtd_.Attach(bak_, bak_chip_);
    mtd_.Fill(env_, env_before_);
    mtd_.Fill(bak_, bak_before_);
  }
  // Keeps the captured output in console_, so each test can compare the return value and the
  // message separately.
  int Update(const bootenv::EnvDevices& devices) {
    testing::internal::CaptureStdout();
    int result = bootenv::UpdateEnvCrc(devices);
    console_ = testing::internal::GetCapturedStdout();
    return result;
  }
  int Update() { return Update(bootenv::EnvDevices{env_.c_str(), bak_.c_str()}); }

  // The copy after the rewrite: its old contents with a fresh CRC over env_size.
  static void ExpectRewritten(const std::vector<std::uint8_t>& after, const std::vector<std::uint8_t>& before,
                              std::uint32_t env_size) {
    // Must come first: the comparison below runs over the length of after and would read past a
    // shorter before.
    ASSERT_EQ(after.size(), before.size());
    // Compares up to the end of the chip, so bytes behind env_size must survive as well.
    EXPECT_TRUE(std::equal(after.begin() + 4, after.end(), before.begin() + 4));
    // The expected CRC comes from the contents before the rewrite, so damaged data with a matching
    // CRC would not pass.
    EXPECT_EQ(StoredCrc(after), ComputedCrc(before, env_size));
    EXPECT_TRUE(ValidUnder(after, env_size));
  }

  // The order of these members matters: the paths are built from the directory, and the fake must
  // exist before devices_ installs it.
  ScratchDir dir_;
  std::string env_ = dir_ / "mtd2";
  std::string bak_ = dir_ / "mtd7";
  FakeChip env_chip_;
  FakeChip bak_chip_;
  std::vector<std::uint8_t> env_before_ = EnvContents(1);
  std::vector<std::uint8_t> bak_before_ = EnvContents(2);
  FakeMtd mtd_;
  platform::ScopedDevices devices_{&mtd_};
  std::string console_;
};

// The other tests pass scratch paths instead, so this is where the default nodes are pinned.
TEST_F(UpdateEnvCrcTest, ProductDevicesAreTheTwoEnvironmentPartitions) {
  bootenv::EnvDevices devices;
  EXPECT_STREQ(devices.environment, "/dev/mtd2");
  EXPECT_STREQ(devices.backup, "/dev/mtd7");
}

struct SizeCase {
  const char* name;
  const char* image_pub;
  std::uint32_t env_size;
};
void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.name;
}

class UpdateEnvCrcSizeTest : public UpdateEnvCrcTest, public testing::WithParamInterface<SizeCase> {};

TEST_P(UpdateEnvCrcSizeTest, RewritesBothCopiesWithTheirCrcOverTheImageSize) {
  SetVersions("TKSLV300R003B03", GetParam().image_pub);
  const std::uint32_t env_size = GetParam().env_size;
  // The size follows from the image version in the context, so the versions must be set before
  // this call and before the update.
  EXPECT_EQ(bootenv::EnvSizeForImage(), env_size);
  AttachBoth();

  EXPECT_EQ(Update(), 0);
  EXPECT_EQ(console_, "");
  ExpectRewritten(mtd_.Contents(env_), env_before_, env_size);
  ExpectRewritten(mtd_.Contents(bak_), bak_before_, env_size);
  // One erase request per copy, environment first, even where the large size spans four blocks.
  ASSERT_EQ(mtd_.erases.size(), 2U);
  EXPECT_EQ(mtd_.erases[0].node, env_);
  EXPECT_EQ(mtd_.erases[1].node, bak_);
  for (const auto& erase : mtd_.erases) {
    EXPECT_EQ(erase.start, 0U);
    EXPECT_EQ(erase.length, env_size);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, UpdateEnvCrcSizeTest,
                         testing::Values(SizeCase{"ImageBeforeThreshold512K", kImageBeforeThreshold, kLarge},
                                         SizeCase{"ImageFromThreshold128K", kImageFromThreshold, kSmall}),
                         [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// Compares with a fixed number instead of ComputedCrc, so a mistake shared by the helper and the
// code would still show. The chips are attached without a fill to keep them blank.
TEST_F(UpdateEnvCrcTest, CrcOfABlankCopyIsTheStandardCrcOfItsFFBytes) {
  SetVersions("TKSLV300R003B03", kImageFromThreshold);
  mtd_.Attach(env_, env_chip_);  // fresh chips read 0xFF
  mtd_.Attach(bak_, bak_chip_);

  EXPECT_EQ(Update(), 0);
  // The CRC-32 of 0x1FFFC bytes of 0xFF.
  EXPECT_EQ(StoredCrc(mtd_.Contents(env_)), 0x619d86dbU);
  EXPECT_EQ(StoredCrc(mtd_.Contents(bak_)), 0x619d86dbU);
}

// A power cut can stop the rewrite after any erase or write. The flash changes only
// by those, so the states a cut can leave are: after each erase (seen when it
// returns), after the first write (seen when the second erase is asked for) and
// after the last write (the end). Each of them must keep one copy valid for the
// old environment size or the new one.
struct PowerCutCase {
  const char* name;
  const char* image_pub;
  // The size under which both copies are valid before the update; new_size is the one the image
  // version asks for.
  std::uint32_t old_size;
  std::uint32_t new_size;
};
void PrintTo(const PowerCutCase& c, std::ostream* os) {
  *os << c.name;
}

class UpdateEnvCrcPowerCutTest : public UpdateEnvCrcTest, public testing::WithParamInterface<PowerCutCase> {};

TEST_P(UpdateEnvCrcPowerCutTest, EveryCutLeavesOneValidCopy) {
  const PowerCutCase& c = GetParam();
  SetVersions("TKSLV300R003B03", c.image_pub);
  // Both copies valid as the running boot loader left them.
  bootenv::StampEnvCrc(env_before_.data(), c.old_size);
  // Stamped before AttachBoth, which fills the chips from these buffers.
  bootenv::StampEnvCrc(bak_before_.data(), c.old_size);
  AttachBoth();

  std::vector<std::string> cuts;
  // Notes the point reached and checks the flash as it is at that moment. A copy counts under
  // either size, since the untouched one still fits the old size while the rewritten one fits the
  // new.
  auto check_cut = [&](const std::string& cut) {
    cuts.push_back(cut);
    std::vector<std::uint8_t> env = mtd_.Contents(env_);
    std::vector<std::uint8_t> bak = mtd_.Contents(bak_);
    bool env_valid = ValidUnder(env, c.old_size) || ValidUnder(env, c.new_size);
    bool bak_valid = ValidUnder(bak, c.old_size) || ValidUnder(bak, c.new_size);
    EXPECT_TRUE(env_valid || bak_valid) << "no valid copy " << cut;
  };
  int erase_number = 0;
  mtd_.before_erase = [&](const testing_support::EraseRecord&) {
    // Before the first erase nothing has been written, so there is nothing to check. Before the
    // second, erase_number is 1 and the first write is done, which gives "after write 1".
    if (erase_number > 0) check_cut("after write " + std::to_string(erase_number));
  };
  mtd_.after_erase = [&](const testing_support::EraseRecord&) {
    // Counted up before the label is made, so the first finished erase is number 1.
    ++erase_number;
    check_cut("after erase " + std::to_string(erase_number));
  };

  ASSERT_EQ(Update(), 0);
  // No erase follows the last write, so its state is checked by hand once the update has returned.
  check_cut("after write 2");

  // Proves that each point was really visited; the checks alone would pass if the hooks never ran.
  // Step by step the valid copies are the old backup, then the new environment beside it, then the
  // new environment alone, then both.
  EXPECT_EQ(cuts, (std::vector<std::string>{"after erase 1", "after write 1", "after erase 2", "after write 2"}));
  // At the end both copies must fit the new size; one valid under the old size is no longer
  // enough.
  EXPECT_TRUE(ValidUnder(mtd_.Contents(env_), c.new_size));
  EXPECT_TRUE(ValidUnder(mtd_.Contents(bak_), c.new_size));
}

INSTANTIATE_TEST_SUITE_P(Directions, UpdateEnvCrcPowerCutTest,
                         testing::Values(PowerCutCase{"From512KTo128K", kImageFromThreshold, kLarge, kSmall},
                                         PowerCutCase{"From128KTo512K", kImageBeforeThreshold, kSmall, kLarge}),
                         [](const testing::TestParamInfo<PowerCutCase>& info) { return std::string(info.param.name); });

TEST_F(UpdateEnvCrcTest, MissingEnvironmentDeviceIsReported) {
  SetVersions("TKSLV300R003B03", kImageFromThreshold);
  mtd_.Attach(bak_, bak_chip_);
  mtd_.Fill(bak_, bak_before_);

  // The temporary path lives until the end of the full expression, so the pointer stays valid
  // during the call.
  EXPECT_EQ(Update(bootenv::EnvDevices{(dir_ / "none").c_str(), bak_.c_str()}), -1);
  EXPECT_EQ(console_, "Failed to open " + (dir_ / "none") + "\n");
  // The update stops before it sends any device request, so the backup keeps its bytes.
  EXPECT_TRUE(mtd_.requests.empty());
  EXPECT_EQ(mtd_.Contents(bak_), bak_before_);
}

TEST_F(UpdateEnvCrcTest, MissingBackupDeviceShowsAsItsFailedRead) {
  SetVersions("TKSLV300R003B03", kImageFromThreshold);
  mtd_.Attach(env_, env_chip_);
  mtd_.Fill(env_, env_before_);

  EXPECT_EQ(Update(bootenv::EnvDevices{env_.c_str(), (dir_ / "none").c_str()}), -1);
  EXPECT_EQ(console_, "BakEnv Failed to read flash\n");
  // Both copies are read before the first erase, so a backup that cannot be read leaves the
  // environment as it was.
  EXPECT_TRUE(mtd_.erases.empty());
  EXPECT_EQ(mtd_.Contents(env_), env_before_);
}

TEST_F(UpdateEnvCrcTest, EnvironmentShorterThanTheSizeFailsItsRead) {
  SetVersions("TKSLV300R003B03", kImageBeforeThreshold);  // 512 KiB wanted
  // Half of the 0x80000 bytes wanted, so the read comes up short and counts as a failure. The
  // expected contents are cut to the same length to match the smaller chip.
  env_chip_.size = 0x40000;
  env_before_.resize(0x40000);
  AttachBoth();

  EXPECT_EQ(Update(), -1);
  EXPECT_EQ(console_, "Env Failed to read flash\n");
  EXPECT_TRUE(mtd_.erases.empty());
  EXPECT_EQ(mtd_.Contents(env_), env_before_);
  EXPECT_EQ(mtd_.Contents(bak_), bak_before_);
}

TEST_F(UpdateEnvCrcTest, FailedEnvironmentEraseLeavesTheBackupUntouched) {
  SetVersions("TKSLV300R003B03", kImageFromThreshold);
  // The numbers count erases of this chip from 1, so its first erase fails.
  env_chip_.failing_erases = {1};
  AttachBoth();

  EXPECT_EQ(Update(), -1);
  EXPECT_EQ(console_, "Env Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1\n");
  // The refused erase is recorded too. It is the only one, which shows that the backup was not
  // tried after the failure.
  ASSERT_EQ(mtd_.erases.size(), 1U);
  EXPECT_EQ(mtd_.Contents(bak_), bak_before_);
}

TEST_F(UpdateEnvCrcTest, FailedBackupEraseKeepsTheRewrittenEnvironment) {
  SetVersions("TKSLV300R003B03", kImageBeforeThreshold);
  // This is the second erase of the run but the first on the backup chip, and the count goes by
  // chip.
  bak_chip_.failing_erases = {1};
  AttachBoth();

  EXPECT_EQ(Update(), -1);
  EXPECT_EQ(console_, "BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1\n");
  // The environment was complete before the backup's turn, so a copy valid for the new size
  // remains.
  ExpectRewritten(mtd_.Contents(env_), env_before_, kLarge);
}

TEST_F(UpdateEnvCrcTest, FailedEnvironmentWriteLeavesTheBackupUntouched) {
  SetVersions("TKSLV300R003B03", kImageFromThreshold);
  // "/dev/full" reads zeros and refuses every write.
  mtd_.Attach("/dev/full", env_chip_, dir_ / "full.img");
  mtd_.Attach(bak_, bak_chip_);
  mtd_.Fill(bak_, bak_before_);

  EXPECT_EQ(Update(bootenv::EnvDevices{"/dev/full", bak_.c_str()}), -1);
  EXPECT_EQ(console_, "Failed to wirte bakenv");
  // The erase had already gone through when the write failed, so the environment is lost and the
  // backup is the only copy left. The update must stop here and not go on to erase it.
  ASSERT_EQ(mtd_.erases.size(), 1U);
  EXPECT_EQ(mtd_.erases[0].node, "/dev/full");
  EXPECT_EQ(mtd_.Contents(bak_), bak_before_);
}

TEST_F(UpdateEnvCrcTest, FailedBackupWriteKeepsTheRewrittenEnvironment) {
  SetVersions("TKSLV300R003B03", kImageFromThreshold);
  mtd_.Attach(env_, env_chip_);
  mtd_.Fill(env_, env_before_);
  mtd_.Attach("/dev/full", bak_chip_, dir_ / "full.img");

  EXPECT_EQ(Update(bootenv::EnvDevices{env_.c_str(), "/dev/full"}), -1);
  EXPECT_EQ(console_, "Failed to wirte bakenv");
  // The failed write hits the second copy only; the first is already valid for the new 0x20000
  // bytes.
  ExpectRewritten(mtd_.Contents(env_), env_before_, kSmall);
}

// ---------------------------------------------------------------------------
// SetEnvToFlash

// The nvram driver: answers the set request on descriptors of one node.
class FakeNvram : public platform::DeviceControl {
 public:
  // An ioctl receives only a descriptor, so the node is recognised by its device and inode
  // numbers. The file must therefore exist before this object is built.
  explicit FakeNvram(const std::string& node) {
    struct stat status {};
    ::stat(node.c_str(), &status);
    device_ = status.st_dev;
    inode_ = status.st_ino;
  }
  int Ioctl(int fd, unsigned long request, void* argument) override {
    // Noted before the checks, so refused requests are visible as well and an empty list means no
    // request was made.
    requests.push_back(request);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_dev != device_ || status.st_ino != inode_ ||
        request != bootenv::kNvramSetRequest) {
      // The error a kernel gives for a request that does not belong to the device.
      errno = ENOTTY;
      return -1;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(argument);
    // Copied because the record belongs to the caller. The argument must point to at least
    // kNvramRecordSize bytes.
    record.assign(bytes, bytes + bootenv::kNvramRecordSize);
    if (fail_errno != 0) {
      errno = fail_errno;
      return -1;
    }
    return 0;
  }

  std::vector<unsigned long> requests;
  std::vector<std::uint8_t> record;
  // Zero accepts the request; another value is handed back through errno, after the record has
  // been kept.
  int fail_errno = 0;

 private:
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

class SetEnvToFlashTest : public testing::Test {
 protected:
  // The record is a local that lasts through the call, and the driver fake reads it there.
  int Set(const char* node, const char* name, const char* value) {
    bootenv::NvramSetRecord record = bootenv::MakeNvramSetRecord(name, value);
    testing::internal::CaptureStdout();
    int result = bootenv::SetEnvToFlashAt(node, &record);
    console_ = testing::internal::GetCapturedStdout();
    return result;
  }

  ScratchDir dir_;
  std::string node_ = dir_ / "hal_nvram";
  // The comma expression creates the node's file as a side effect of initialising this member. It
  // has to stand between node_ and nvram_, because the constructor of nvram_ looks the file up.
  bool node_made_ = (testing_support::WriteFileBytes(node_, {}), true);
  FakeNvram nvram_{node_};
  platform::ScopedDevices devices_{&nvram_};
  std::string console_;
};

TEST_F(SetEnvToFlashTest, SetsSyncMmapWithTheFullRecord) {
  EXPECT_STREQ(bootenv::kNvramDevice, "/dev/hal_nvram");
  EXPECT_EQ(Set(node_.c_str(), "sync_mmap", "1"), 0);
  EXPECT_EQ(console_, "");
  // Request number and record size are written out instead of taken from the constants, so a
  // change to the constants is caught here.
  ASSERT_EQ(nvram_.requests, std::vector<unsigned long>{0x00040615UL});
  ASSERT_EQ(nvram_.record.size(), 5184U);
  // The record is a name field of 64 bytes and a value field of 5120, 5184 in all, which puts the
  // value at offset 64. Every byte not set must be zero, so no leftover memory reaches the driver.
  std::vector<std::uint8_t> expected(5184, 0);
  std::memcpy(expected.data(), "sync_mmap", 9);
  expected[64] = '1';
  EXPECT_EQ(nvram_.record, expected);
}

TEST_F(SetEnvToFlashTest, RefusedRequestIsReported) {
  nvram_.fail_errno = EINVAL;
  EXPECT_EQ(Set(node_.c_str(), "sync_mmap", "1"), -1);
  // The message ends with the system's text for the errno set above.
  EXPECT_EQ(console_, "Failed to set nvram value(1) of sync_mmap, errno(Invalid argument)\n");
}

TEST_F(SetEnvToFlashTest, MissingDeviceIsReported) {
  std::string missing = dir_ / "none";
  EXPECT_EQ(Set(missing.c_str(), "sync_mmap", "1"), -1);
  EXPECT_EQ(console_, "open " + missing + "\n");
  // The open fails first, so the driver is never asked.
  EXPECT_TRUE(nvram_.requests.empty());
}

TEST(NvramSetRecordTest, NamesAndValuesAreCutToTheirFields) {
  std::string long_name(100, 'n');
  std::string long_value(6000, 'v');
  bootenv::NvramSetRecord record = bootenv::MakeNvramSetRecord(long_name.c_str(), long_value.c_str());
  // Each field keeps its last byte for the terminating zero: 100 letters are cut to 63 and 6000 to
  // 5119. Building a string from the field reads up to that zero, so a missing one would run on
  // into the value.
  EXPECT_EQ(std::string(record.name), std::string(63, 'n'));
  EXPECT_EQ(std::string(record.value), std::string(5119, 'v'));
}

}  // namespace
