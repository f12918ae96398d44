/*
 * Applies a small package built by pkgtool and checks the flash commands, console text and
 * progress that result, then tests the planning functions on their own. In ApplicationTest, SetUp
 * builds the package and reads its table and CRC back, Apply hands them to ApplyPackage in a fresh
 * context, and the fakes record what would have run. Device profile, run state and version context
 * are global, so they are set before each test. The planning tests need no package: they compare
 * groups, steps, relaunch words and forcing rules with tables of cases.
 */
#include "pipeline/package_application.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "frame/device_profile.h"
#include "frame/result_code.h"
#include "frame/run_state.h"
#include "frame/update_types.h"
#include "package/package_layout.h"
#include "package_builder.h"
#include "pipeline/install_plan.h"
#include "pipeline/relaunch_staging.h"
#include "support/fake_platform_test.h"
#include "support/scratch_dir.h"
#include "versions/version_context.h"

namespace pipeline {
namespace {

using Words = std::vector<std::string>;

// Second-pass groups of a plain package, with every command recorded by fakes:
// nothing is erased, written or started for real.
class ApplicationTest : public testing_support::FakePlatformTest {
 protected:
  // The globals are reset before the package is built, and each test gets a package holding boot
  // loader, kernel and program unless it builds another.
  void SetUp() override {
    ASSERT_EQ(frame::SelectDeviceProfile(9, 23), 0);
    frame::ResetRunState();
    versions::TheVersionContext() = versions::VersionContext{};
    processes_.pipe_lines["cat /proc/cmdline"] = "root=/dev/mtdblock5 rootfstype=jffs2\n";
    BuildPackageFile();
  }
  // Selects again without arguments, so that tests running later do not inherit the profile chosen
  // here.
  void TearDown() override { frame::SelectDeviceProfile(); }

  // Writes the package and then takes table_ and crc_ from the finished file, so expected offsets
  // follow whatever layout the builder chose. A test may call it again: path_, table_ and crc_ are
  // then replaced together.
  void BuildPackageFile(bool boot_loader = true) {
    pkgtool::BuildSpec spec;
    spec.head.inner_version = "TKSLV300R006B20";
    spec.head.pub_version = "B3229P31";
    spec.boards = {"BOARD-A"};
    // The index is the component's slot in the file table: the tests find the boot loader in
    // entries[0], the kernel in entries[3] and the program in entries[4].
    auto component = [&](int index, const std::string& name, std::size_t size, char fill) {
      std::string path = scratch_.File(name);
      std::ofstream(path) << std::string(size, fill);
      spec.components.push_back({index, path, name, 0});
    };
    if (boot_loader) component(0, "u-boot.bin", 3000, 'b');
    component(3, "uImage", 5000, 'k');
    component(4, "program.img", 7000, 'p');
    path_ = scratch_.File("Program.bin");
    std::string error;
    ASSERT_TRUE(pkgtool::BuildPackage(spec, path_, {}, &error)) << error;
    table_ = package::ReadFileStructTable(path_.c_str());
    // Guards the direct indexing in the tests, which goes up to entries[4].
    ASSERT_GE(table_.count, 11u);
    std::ifstream in(path_, std::ios::binary);
    unsigned char head[package::kHeadTextSize] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    // The CRC the package head itself states, so an unchanged package passes the check and a
    // flipped bit in crc_ makes it fail.
    crc_ = pkgtool::PackageCrcOf(pkgtool::ParseHeadText(head, sizeof head));
  }

  // The context is new at each call, so results of an earlier check do not carry over. The request
  // is not: a ForceFlag set by a test stays in force for its later calls.
  int Apply(uint16_t type, std::string* console = nullptr) {
    request_.UpdateType = type;
    context_ = ApplicationContext{};
    context_.request = &request_;
    context_.package_path = path_;
    context_.table = &table_;
    context_.expected_crc = crc_;
    context_.signed_digest = &digest_;
    ::testing::internal::CaptureStdout();
    int result = ApplyPackage(&context_);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (console != nullptr) *console = out;
    return result;
  }

  // The flash commands that ran, in order (erase and write word lists).
  std::vector<Words> FlashCommands() const {
    std::vector<Words> commands;
    for (const Words& words : processes_.argv_commands) commands.push_back(words);
    return commands;
  }

  // Reads the first word of the progress file, which lies in the scratch folder.
  std::string ProgressValue() const {
    std::ifstream in(scratch_.File("update_rate.log"));
    std::string value;
    in >> value;
    return value;
  }

  // The image is written straight out of the package: -m names the package file, while -g and -l
  // cut out the component by its table offset and length.
  Words NandWrite(const char* device, const package::FileStruct& entry) const {
    return {"/usr/sbin/nandwrite",
            "-p",
            device,
            "-g",
            std::to_string(entry.FileOffset),
            "-l",
            std::to_string(entry.FileLength),
            "-m",
            path_};
  }

  // Declared before progress_, which is built from it.
  testing_support::ScratchDir scratch_;
  testing_support::ScopedProgressFiles progress_{scratch_};
  std::string path_;
  package::FileStructTable table_;
  uint32_t crc_ = 0;
  unsigned char digest_[package::kSignedDigestBufferSize] = {};
  frame::UpdateRequest request_;
  ApplicationContext context_;
};

// The package also holds a boot loader, but the four commands touch only /dev/mtd4 and /dev/mtd5:
// a full update leaves the boot loader alone.
TEST_F(ApplicationTest, FullUpdateIsOneGroupWritingKernelThenProgram) {
  std::string console;
  EXPECT_EQ(Apply(0x83, &console), 0);
  EXPECT_EQ(FlashCommands(), (std::vector<Words>{{"/tmp/busybox", "flash_eraseall", "/dev/mtd4"},
                                                 NandWrite("/dev/mtd4", table_.entries[3]),
                                                 {"/tmp/busybox", "flash_eraseall", "/dev/mtd5"},
                                                 NandWrite("/dev/mtd5", table_.entries[4])}));
  // The application ends at 85, not at 100.
  EXPECT_EQ(ProgressValue(), "85");
  EXPECT_NE(console.find("update uImage......\n"), std::string::npos);
  // Compares positions in the output, so the kernel has to be announced before the program.
  EXPECT_LT(console.find("update uImage......"), console.find("update program......"));
  EXPECT_NE(console.find("read FileName:uImage, FileLength:5000, FileOffset: " +
                         std::to_string(table_.entries[3].FileOffset) + ", FlashOffset:0\n"),
            std::string::npos);
}

TEST_F(ApplicationTest, AnEntryNameThatFillsItsFieldIsShownWithinIt) {
  // No terminator in the 128 bytes: the length that follows is not part of the name.
  std::memset(table_.entries[3].FileName, 'K', sizeof table_.entries[3].FileName);
  std::string console;
  EXPECT_EQ(Apply(frame::kTypeKernel, &console), 0);
  // The comma has to follow the 128th K directly, so a single byte read past the field makes the
  // search fail.
  EXPECT_NE(console.find("read FileName:" + std::string(128, 'K') + ", FileLength:5000, "), std::string::npos)
      << console;
}

TEST_F(ApplicationTest, KernelAndBootLoaderAreTwoGroupsInOrder) {
  std::string console;
  EXPECT_EQ(Apply(frame::kTypeKernel | frame::kTypeBootLoader, &console), 0);
  std::vector<Words> commands = FlashCommands();
  // Each component takes an erase and a write, so the writes are at 1 and 3. The kernel goes first
  // although the boot loader has the lower slot.
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[1], NandWrite("/dev/mtd4", table_.entries[3]));
  EXPECT_EQ(commands[3], NandWrite("/dev/mtd1", table_.entries[0]));
  EXPECT_NE(console.find("loading u-boot.bin....\n"), std::string::npos);
}

// Three things have to agree before a program update also writes the boot loader: a covered local
// version, an image version that is new enough, and a board revision that is low enough.
// Neighbouring cases change one of them, such as P76 against P75 or V105 against V107.
TEST_F(ApplicationTest, ForcedBootLoaderRules) {
  struct Case {
    const char* local_inner;
    const char* image_pub;
    // Positions 2-3 are compared, counted from 0: V105 gives 05 and V107 gives 07. The line's last
    // character is dropped first as its line end, so V105 without one becomes V10 and has no
    // position 3.
    const char* revision;  // null: unreadable
    bool forced;
  } cases[] = {
      {"TKSLV300R004B02", "B3218P76", "V105\n", true},
      {"TKSLV300R004B02", "B3218P76", "V107\n", false},
      {"TKSLV300R004B02", "B3218P75", "V105\n", false},
      {"TKSLV300R004B02", "B3219P00", "V100\n", true},
      {"TKSLV300R004B02", "B3218P76", nullptr, false},  // "Unknown": "kn" is never below
      // A revision line that holds only its line end, or too few characters to
      // have positions 2-3, forces nothing either.
      {"TKSLV300R004B02", "B3218P76", "\n", false},
      {"TKSLV300R004B02", "B3218P76", "V1\n", false},
      {"TKSLV300R004B02", "B3218P76", "V10\n", false},
      {"TKSLV300R004B02", "B3218P76", "V105", false},
      {"TKSLV300R006B13", "B3242P27", "V111\n", true},
      {"TKSLV300R006B13", "B3242P26", "V111\n", false},
      {"TKSLV300R001B16", "B3242", "V107\n", true},
      {"TKSLV300R001B16", "B3241P99", "V107\n", false},
      {"MKSLV500R006B03X", "B3239P10", "V101\n", true},
      {"MKSLV500R006B04", "B3239P10", "V101\n", false},
  };
  for (const Case& c : cases) {
    // The records run on through the loop, and the command counts below hold for a single case.
    processes_.argv_commands.clear();
    versions::VersionContext& context = versions::TheVersionContext();
    frame::CopyBounded(context.LocalInnerVersion, c.local_inner);
    frame::CopyBounded(context.ImagePubVersion, c.image_pub);
    if (c.revision != nullptr) {
      processes_.pipe_lines["cat /proc/uboot_rev"] = c.revision;
    } else {
      // Takes away the answer an earlier case left, so that the read gives no line at all.
      processes_.pipe_lines.erase("cat /proc/uboot_rev");
    }
    std::string console;
    // Only the program is requested; a boot loader write in the records can therefore come only
    // from a forcing rule.
    EXPECT_EQ(Apply(frame::kTypeProgram, &console), 0);
    std::vector<Words> commands = FlashCommands();
    const std::string what = std::string(c.local_inner) + " " + c.image_pub;
    if (c.forced) {
      ASSERT_EQ(commands.size(), 4u) << what;
      EXPECT_EQ(commands[1], NandWrite("/dev/mtd1", table_.entries[0])) << what;  // before the program
      EXPECT_EQ(commands[3], NandWrite("/dev/mtd5", table_.entries[4])) << what;
      // The text stops at V1 because the forced cases have different revisions that all begin this
      // way.
      EXPECT_NE(console.find("Local need to force update uboot version: V1"), std::string::npos) << what;
    } else {
      ASSERT_EQ(commands.size(), 2u) << what;
      EXPECT_EQ(commands[1], NandWrite("/dev/mtd5", table_.entries[4])) << what;
    }
  }
}

TEST_F(ApplicationTest, ConfigurationKeepsTheTimeZoneFileEvenWhenTheWriteFails) {
  ASSERT_EQ(frame::SelectDeviceProfile(3, 23), 0);  // NOR: the clearing is retried and can fail
  // The one code serves each attempt, so every retry of the clearing fails.
  processes_.shell_exit["rm -rf /var/runtime/*"] = {1};
  std::string console;
  EXPECT_EQ(Apply(frame::kTypeConfig, &console), -1);
  std::vector<std::string> shell;
  for (const std::string& c : processes_.shell_commands) {
    if (c.rfind("pipe:", 0) != 0) shell.push_back(c);
  }
  // The expected sequence adds up to 14: the removal of the OEM folder, the copy to the kept
  // folder, ten clearing attempts, the mkdir and the copy back.
  ASSERT_GE(shell.size(), 14u);
  EXPECT_EQ(shell[0], "rm -rf /tmp/oem");
  // The time-zone file is kept in a folder of the tool's own, made afresh, not at a
  // fixed name in "/tmp", and comes back from there.
  EXPECT_EQ(files_.fresh_folders, std::vector<std::string>{"/tmp/.update_localtime"});
  auto at = std::find(shell.begin(), shell.end(), "cp -arf /var/runtime/cfg/.localtime_factory /tmp/.update_localtime");
  ASSERT_NE(at, shell.end());
  // Counted from the saving copy onwards, so the ten attempts are shown to come after the file was
  // put aside.
  EXPECT_EQ(std::count(at, shell.end(), "rm -rf /var/runtime/*"), 10);
  // The folder is made again before the copy back, since the clearing covers everything under
  // /var/runtime. Both steps come last, although the write has failed by then.
  EXPECT_EQ(shell[shell.size() - 2], "mkdir -p /var/runtime/cfg");
  EXPECT_EQ(shell.back(), "cp -arf /tmp/.update_localtime/.localtime_factory /var/runtime/cfg");
  EXPECT_NE(console.find("update Config.bin failed! ulRet=-1\n"), std::string::npos);
}

TEST_F(ApplicationTest, AFailedWriteStopsLaterGroups) {
  // The erase fails, so its own write must not follow, nor may the boot loader group begin; one
  // flash command is all that runs. The code 5 is passed on as the result.
  processes_.argv_exit["/tmp/busybox flash_eraseall /dev/mtd4"] = {5};
  std::string console;
  EXPECT_EQ(Apply(frame::kTypeKernel | frame::kTypeBootLoader, &console), 5);
  EXPECT_EQ(FlashCommands().size(), 1u);
  EXPECT_NE(console.find("update uImage.bin failed! ulRet=5\n"), std::string::npos);
}

TEST_F(ApplicationTest, EveryGroupOfASecondPassVerifiesTheCrc) {
  // One flipped bit in the expected value is enough; the package itself stays intact.
  crc_ ^= 1;
  for (uint32_t types : {frame::kTypeKernel, frame::kTypeProgram, frame::kTypeBootLoader, frame::kTypeConfig,
                         frame::kTypeKernel | frame::kTypeProgram | frame::kTypeOem}) {
    const auto group = static_cast<uint16_t>(types);
    // Both records are emptied for each group, since the checks below want no flash command and no
    // OEM removal from this group alone.
    processes_.argv_commands.clear();
    processes_.shell_commands.clear();
    std::string console;
    EXPECT_EQ(Apply(group, &console), frame::kResultCrcFailed) << std::hex << group;
    EXPECT_TRUE(FlashCommands().empty()) << std::hex << group;
    EXPECT_NE(console.find("update check crc failed.\n"), std::string::npos) << std::hex << group;
    // No step of the group ran: not even the removal of the OEM folder.
    EXPECT_EQ(std::count(processes_.shell_commands.begin(), processes_.shell_commands.end(), "rm -rf /tmp/oem"), 0)
        << std::hex << group;
  }
  // The force flag skips the CRC.
  request_.ForceFlag = 1;
  processes_.argv_commands.clear();
  // crc_ is still wrong here, so the result 0 comes from the force flag. The two commands are the
  // program's erase and write.
  EXPECT_EQ(Apply(frame::kTypeProgram), 0);
  EXPECT_EQ(FlashCommands().size(), 2u);
}

TEST_F(ApplicationTest, AForcingRuleWritesNoBootLoaderThePackageDoesNotHold) {
  // Replaces the package from SetUp. The versions and the revision below are those of a case that
  // does force the boot loader, so only its absence from the package can hold the write back.
  BuildPackageFile(/*boot_loader=*/false);
  versions::VersionContext& context = versions::TheVersionContext();
  frame::CopyBounded(context.LocalInnerVersion, "TKSLV300R004B02");
  frame::CopyBounded(context.ImagePubVersion, "B3218P76");
  processes_.pipe_lines["cat /proc/uboot_rev"] = "V105\n";
  std::string console;
  EXPECT_EQ(Apply(frame::kTypeProgram, &console), 0);
  EXPECT_EQ(FlashCommands(), (std::vector<Words>{{"/tmp/busybox", "flash_eraseall", "/dev/mtd5"},
                                                 NandWrite("/dev/mtd5", table_.entries[4])}));
  EXPECT_EQ(console.find("Local need to force update uboot version"), std::string::npos) << console;
}

// Looks at the planned steps alone, without running them. The repair has to stand directly before
// the boot loader's write, so that no other step can fail or change something between the two.
TEST_F(ApplicationTest, TheBootEnvironmentIsRepairedOnlyJustBeforeTheBootLoaderWriteOfACheckedPass) {
  // group types as ApplyComponentGroup gives them; forcing rule of the board
  struct Case {
    uint32_t types;
    // 0 means that no rule forces the boot loader; other values are the rule's number, as
    // ForcingBootLoaderRule returns it.
    int forcing_rule;
    bool repairs;
  } cases[] = {
      {frame::kTypeBootLoader, 0, true},                          // second pass: checks, then writes
      {frame::kTypeBootLoader | frame::kTypeFirstPass, 0, true},  // a first pass that installs it itself
      {frame::kTypeProgram, 1, false},                            // a forced write repairs nothing
      {frame::kTypeKernel | frame::kTypeProgram, 0, false},
  };
  for (const Case& c : cases) {
    request_.UpdateType = static_cast<uint16_t>(c.types);
    ApplicationContext context;
    context.request = &request_;
    context.table = &table_;
    context.group_bits = c.types;
    // A first pass has already checked the package when its groups are planned, so the context
    // says so; a second pass has to plan its own check.
    context.package_checked = (c.types & frame::kTypeFirstPass) != 0;
    pipeline::GroupFacts facts;
    facts.forcing_rule = c.forcing_rule;
    const std::vector<pipeline::Step> steps = pipeline::PlanGroupSteps(context, facts);
    const auto repair = std::find_if(steps.begin(), steps.end(), [](const pipeline::Step& step) {
      return step.kind == pipeline::StepKind::kRepairBootEnvironment;
    });
    EXPECT_EQ(repair != steps.end(), c.repairs) << std::hex << c.types;
    if (repair == steps.end()) continue;
    // Nothing between the repair and the boot loader's own write.
    ASSERT_NE(repair + 1, steps.end());
    EXPECT_EQ((repair + 1)->kind, pipeline::StepKind::kWrite);
    EXPECT_EQ((repair + 1)->component, pipeline::Component::kBootLoader);
    EXPECT_EQ((repair + 1)->value, 0);
    // A second pass checks the package before anything else.
    if ((c.types & frame::kTypeFirstPass) == 0) {
      EXPECT_EQ(steps.front().kind, pipeline::StepKind::kVerify);
    }
  }
}

TEST_F(ApplicationTest, AForcedRunWithoutAKeyStillFingerprintsThePackageForTheReadBack) {
  crc_ ^= 1;  // not checked: forced
  request_.ForceFlag = 1;
  request_.UpdateType = frame::kTypeProgram;
  // Calls VerifyPackage directly with a context of its own, so that the fingerprints it leaves
  // there can be examined.
  ApplicationContext context;
  context.request = &request_;
  context.package_path = path_;
  context.table = &table_;
  context.expected_crc = crc_;
  context.signed_digest = &digest_;
  EXPECT_EQ(VerifyPackage(&context), 0);
  ASSERT_NE(context.pieces, nullptr);
  // Opened at its end, so that tellg gives the file's size.
  std::ifstream in(path_, std::ios::binary | std::ios::ate);
  EXPECT_EQ(context.pieces->file_length, static_cast<uint64_t>(in.tellg()));
  // The fingerprints are what the flash is compared with after a write. Without them a
  // VerifiedRange never matches, and a forced run could not confirm what it wrote.
  EXPECT_FALSE(context.pieces->crc.empty());
}

// A name does not mean that a group is planned: 0x800 has one here, while the plan below makes no
// group for it.
TEST(GroupNameTest, NamesOfTheGroups) {
  EXPECT_STREQ(GroupNameOf(0xa3), "All.bin");
  EXPECT_STREQ(GroupNameOf(0x1), "uImage.bin");
  EXPECT_STREQ(GroupNameOf(0x4), "Uboot.bin");
  EXPECT_STREQ(GroupNameOf(0x800), "TvConfig.bin");
}

TEST(GroupPlanTest, GroupsOfARequestInTheOrderTheyAreApplied) {
  ASSERT_EQ(frame::SelectDeviceProfile(9, 23), 0);
  struct Case {
    uint32_t update_type;
    std::vector<std::string> groups;
  } cases[] = {
      {0x40 | 0x83, {"All.bin"}},
      {0x40 | 0x83 | 0x4, {"All.bin", "Uboot.bin"}},
      {0x4, {"Uboot.bin"}},
      {0x40 | 0x1 | 0x4, {"uImage.bin", "Uboot.bin"}},
      {0x2 | 0x8, {"Program.bin", "Config.bin"}},
      {0x800, {}},  // no group for the TV configuration
  };
  // The names are compared as a list, so the order counts too: the boot loader comes after
  // everything else it is combined with.
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (const ComponentGroup& group : PlanComponentGroups(c.update_type)) names.push_back(group.name);
    EXPECT_EQ(names, c.groups) << std::hex << c.update_type;
  }
  // The request 0x83 is widened to the full group, which the relaunch cases below show as 0xa3.
  EXPECT_EQ(PlanComponentGroups(0x40 | 0x83).front().bits, frame::kTypeAll);
  // These tests have no fixture to put the profile back, so each does it at its end.
  frame::SelectDeviceProfile();
}

// With encryption the groups are merged: their bits are joined, 0x1 and 0x2 giving 0x3, and the
// first group lends its name. A full group merged with the boot loader counts as 0x83, giving
// 0x87, whereas alone it keeps 0xa3.
TEST(RelaunchPlanTest, TheGroupsOfAnEncryptedPackageAreStagedAsOneRelaunch) {
  ASSERT_EQ(frame::SelectDeviceProfile(9, 23), 0);
  struct Case {
    uint32_t update_type;
    bool encrypted;
    std::vector<std::pair<uint32_t, std::string>> relaunches;
  } cases[] = {
      {0x40 | 0x1 | 0x2, false, {{0x1, "uImage.bin"}, {0x2, "Program.bin"}}},
      {0x40 | 0x1 | 0x2, true, {{0x3, "uImage.bin"}}},
      {0x40 | 0x83 | 0x4, true, {{0x83 | 0x4, "All.bin"}}},
      {0x40 | 0x2 | 0x8, true, {{0xa, "Program.bin"}}},
      {0x40 | 0x83, true, {{0xa3, "All.bin"}}},  // one group stays as it is
  };
  for (const Case& c : cases) {
    std::vector<std::pair<uint32_t, std::string>> relaunches;
    for (const ComponentGroup& group : PlanRelaunches(PlanComponentGroups(c.update_type), c.encrypted)) {
      relaunches.emplace_back(group.bits, group.name);
    }
    EXPECT_EQ(relaunches, c.relaunches) << std::hex << c.update_type << " encrypted " << c.encrypted;
  }
  frame::SelectDeviceProfile();
}

// Both conditions are needed for a single relaunch: the first pass relaunches and the package is
// encrypted. If either is missing, the groups stay apart, each with its own words.
TEST(RelaunchPlanTest, OnlyARelaunchingFirstPassStagesTogetherAndTheRelaunchNamesEveryGroup) {
  ASSERT_EQ(frame::SelectDeviceProfile(9, 23), 0);
  struct Case {
    uint32_t update_type;
    bool relaunches;
    bool encrypted;
    uint16_t force;
    bool one_relaunch;
    // The component names come first, then -f when force is set, then -w. The double space belongs
    // to the expected text, since the comparison is exact.
    Words words;  // the relaunch words of each planned group
  } cases[] = {
      {0x40 | 0x1 | 0x2, true, true, 0, true, {"uImage program  -w"}},
      {0x40 | 0x1 | 0x2, true, false, 0, false, {"uImage  -w", "program  -w"}},
      {0x40 | 0x83 | 0x4, true, true, 1, true, {"all uboot  -f -w"}},
      {0x40 | 0x83 | 0x4, true, false, 0, false, {"all  -w", "uboot  -w"}},
      // A first pass that installs the package itself runs every group in turn.
      {0x40 | 0x1 | 0x2, false, true, 0, false, {"uImage  -w", "program  -w"}},
  };
  for (const Case& c : cases) {
    const ApplicationPlan plan = PlanApplication(c.update_type, c.relaunches, c.encrypted);
    Words words;
    for (const ComponentGroup& group : plan.groups) {
      // The group's bits come without the first-pass mark; GroupUpdateTypes adds it from the
      // request.
      const uint32_t types = GroupUpdateTypes(group.bits, c.update_type);
      EXPECT_NE(types & frame::kTypeFirstPass, 0U);
      // The mark is removed again before the words are made, because they name components for the
      // relaunched tool.
      words.push_back(RelaunchWords(types & ~frame::kTypeFirstPass, plan.one_relaunch, c.force));
    }
    EXPECT_EQ(plan.one_relaunch, c.one_relaunch) << std::hex << c.update_type;
    EXPECT_EQ(words, c.words) << std::hex << c.update_type << " relaunches " << c.relaunches;
  }
  frame::SelectDeviceProfile();
}

// The first-pass mark settles it first: with it, no check. Otherwise a package that was decrypted
// after its check is not checked again, and the rest are verified.
TEST(RelaunchPlanTest, ASecondPassChecksOnceBeforeItsOwnDecryption) {
  struct Case {
    uint32_t group_types;
    bool decrypted_after_check;
    GroupCheck check;
  } cases[] = {
      {0x1, false, GroupCheck::kVerify},
      {0x2, true, GroupCheck::kCheckedBeforeDecryption},
      {0x4, false, GroupCheck::kVerify},  // every group of a second pass is checked
      {0x8, false, GroupCheck::kVerify},
      {0x40 | 0x3, false, GroupCheck::kNone},  // the first pass checked before its groups
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GroupCheckOf(c.group_types, c.decrypted_after_check), c.check) << std::hex << c.group_types;
  }
}

// Reading the revision takes a command on the board, so it is handed over as a function and called
// only once both versions have passed.
TEST(BootLoaderRuleTest, TheRevisionIsAskedOnlyByRulesThatGetThatFarAndTheRuleIsNamed) {
  int asked = 0;
  std::string revision;
  // The inner function counts in the same variable, captured by reference, so calls made through
  // different answers add up.
  auto answer = [&asked](const char* text) {
    return [&asked, text] {
      ++asked;
      return std::string(text);
    };
  };
  // Not a covered local version: nothing is read.
  EXPECT_EQ(ForcingBootLoaderRule("TKSLV300R005B01", "B3299P99", answer("V100"), &revision), 0);
  EXPECT_EQ(asked, 0);
  // Covered, image too old: still nothing read.
  EXPECT_EQ(ForcingBootLoaderRule("TKSLV300R006B13", "B3242P26", answer("V100"), &revision), 0);
  EXPECT_EQ(asked, 0);
  // Only the image version moved, from P26 to P27, and now the revision is asked for. The result 2
  // names the rule that matched.
  EXPECT_EQ(ForcingBootLoaderRule("TKSLV300R006B13", "B3242P27", answer("V111"), &revision), 2);
  EXPECT_EQ(asked, 1);
  // The caller gets back the revision that was read, which lets it show the value without asking
  // again.
  EXPECT_EQ(revision, "V111");
  EXPECT_EQ(ForcingBootLoaderRule("MKSLV500R006B01", "B3240", answer("V101"), &revision), 4);
  // Positions 2-3 of Unknown are kn, which sort after digits, so a revision that could not be read
  // never counts as low.
  EXPECT_EQ(ForcingBootLoaderRule("MKSLV500R006B01", "B3240", answer("Unknown"), &revision), 0);
}

}  // namespace
}  // namespace pipeline
