// Faults the update tool must survive on the simulated board (tier 1): flash writes
// that fail, erases that fail, a full "/tmp", packages cut short at every region,
// a sub-image count far beyond the file, and I/O errors injected into the package
// reads. Every failure ends with its code and its message, no run hangs, and no
// run that left a partition half written reports success.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "board/scenario_support.h"

namespace {

using scenario::BoardScenario;
using scenario::kDeviceSize;
using scenario::kPackageDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class FaultScenario : public BoardScenario {};

// ---------------------------------------------------------------- flash writes

// The writer tries a write ten times, one second apart.
class FlashWriteRetries : public BoardScenario, public ::testing::WithParamInterface<int> {};

TEST_P(FlashWriteRetries, NineFailuresAreRetriedTheTenthEndsTheUpdate) {
  const int failures = GetParam();
  PrepareWrites();
  board_.Package(kPackageDir, BuildPackage({}));
  board_.Program("nandwrite").FailTimes(failures);
  board::RunResult run = Local({"all", "-w", "-loop"});
  const std::size_t writes = board_.Calls("nandwrite").size();
  if (failures < 10) {
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(writes, static_cast<std::size_t>(failures) + 2);  // the kernel's tries, then the program
    EXPECT_TRUE(board_.ReadFile("/dev/mtd4") == Written(kernel_));
    EXPECT_TRUE(board_.ReadFile("/dev/mtd5") == Written(program_));
    EXPECT_THAT(run.out, HasSubstr("NAND flash write failed[" + std::to_string(failures - 1) + "]."));
    EXPECT_THAT(run.out, HasSubstr("update all success!"));
  } else {
    ExpectFailedRun(run);
    EXPECT_EQ(writes, 10U);
    EXPECT_THAT(run.out, HasSubstr("NAND flash write failed[9]."));
    EXPECT_THAT(run.out, HasSubstr("Update failed. System reboot soon...\n"));
    // The kernel partition was erased and never written; the program's untouched.
    EXPECT_TRUE(board_.ReadFile("/dev/mtd4") == std::string(kDeviceSize, '\xff'));
    EXPECT_TRUE(board_.ReadFile("/dev/mtd5") == Untouched());
    EXPECT_FALSE(board_.Exists(scenario::kRecordFile));
    EXPECT_EQ(board_.TermSignalsToInit(), 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, FlashWriteRetries, ::testing::Values(1, 9, 10),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "Failures";
                         });

// The kernel is written; the erase of the program partition fails. The update ends
// with the eraser's status, no success and no record.
TEST_F(FaultScenario, AnEraseFailureAfterTheKernelEndsTheUpdateWithoutSuccess) {
  PrepareWrites();
  // The first stand-in stays in use, so the second one never takes its inode number
  // again: the run must be told the second one's identity.
  std::filesystem::create_hard_link(board_.HostPath("/tmp/busybox"), board_.HostPath("/held"));
  board::InstallPackageBusybox(
      board_,
      "#!/bin/sh\n"
      "case $1 in\n"
      "  flash_eraseall)\n"
      "    n=$(cat /tmp/erases 2>/dev/null || echo 0); n=$((n + 1)); echo $n >/tmp/erases\n"
      "    [ $n -ge 2 ] && { echo 'flash_eraseall: MEMERASE: Input/output error' >&2; exit 5; }\n"
      "    size=$(stat -c %s \"$2\")\n"
      "    head -c \"$size\" /dev/zero | tr '\\000' '\\377' | dd of=\"$2\" conv=notrunc 2>/dev/null\n"
      "    exit 0 ;;\n"
      "esac\n"
      "exec -a /tmp/busybox /usr/bin/update \"$@\"\n");
  board_.Package(kPackageDir, BuildPackage({}));
  board::RunResult run = Local({"all", "-w", "-loop"});
  ExpectFailedRun(run);
  EXPECT_EQ(run.Code(), 5) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Erase flash failed.\n"));
  EXPECT_TRUE(board_.ReadFile("/dev/mtd4") == Written(kernel_));
  EXPECT_EQ(board_.Calls("nandwrite").size(), 1U);  // the kernel only
  EXPECT_FALSE(board_.Exists(scenario::kRecordFile));
}

// ---------------------------------------------------------------- a full /tmp

// "/tmp" is a small tmpfs: the first pass copies itself there ("/tmp/memupdate") and
// the package's update tool, and stages packages that lie elsewhere.
class FullTmp : public BoardScenario {
 protected:
  std::uintmax_t ToolSize() const { return std::filesystem::file_size(board_.HostPath(scenario::kTool)); }
  board::RunResult RunWithTmp(std::uintmax_t bytes, const std::string& words) {
    const std::string kib = std::to_string((bytes + 1023) / 1024);
    return board_.Shell("mount -t tmpfs -o size=" + kib +
                        "k tmpfs /tmp || exit 99\n"
                        "exec -a nvr-update /usr/bin/update " +
                        words + "\n");
  }
};

TEST_F(FullTmp, NoRoomForTheToolsOwnCopyRebootsWithoutUpdating) {
  board_.Device("/dev/mtd4", kDeviceSize, 0x00).Device("/dev/mtd5", kDeviceSize, 0x00);
  board_.Package(kPackageDir, BuildPackage({}));
  board::RunResult run = RunWithTmp(ToolSize() / 2, "-local /mnt/pkg all");
  ExpectFailedRun(run);
  EXPECT_NE(run.status, 99) << "tmpfs could not be mounted";
  EXPECT_THAT(board_.Calls("nandwrite"), IsEmpty());
  EXPECT_TRUE(board_.ReadFile("/dev/mtd4") == Untouched());
  EXPECT_TRUE(board_.ReadFile("/dev/mtd5") == Untouched());
  EXPECT_EQ(board_.TermSignalsToInit(), 3) << run.out;
}

TEST_F(FullTmp, NoRoomForThePackageFailsTheStagingAndWritesNothing) {
  board_.Device("/dev/mtd4", kDeviceSize, 0x00).Device("/dev/mtd5", kDeviceSize, 0x00);
  scenario::PackageSpec spec;
  spec.update_tool = board::PackageBusybox();
  program_ = scenario::RandomBytes(900000, 7);  // more than the room left in /tmp
  const std::string package = BuildPackage(spec);
  board_.Package(kPackageDir, package);
  board::RunResult run = RunWithTmp(ToolSize() + 400 * 1024, "-local /mnt/pkg all");
  ExpectFailedRun(run);
  EXPECT_NE(run.status, 99) << "tmpfs could not be mounted";
  EXPECT_THAT(board_.Calls("nandwrite"), IsEmpty());
  EXPECT_TRUE(board_.ReadFile("/dev/mtd4") == Untouched());
  EXPECT_TRUE(board_.ReadFile("/dev/mtd5") == Untouched());
  // The package itself is intact.
  EXPECT_TRUE(board_.ReadFile("/mnt/pkg/Program.bin") == package);
}

TEST_F(FullTmp, ACheckOfAFetchedPackageWithoutRoomFailsItsTransferAndStopsNothing) {
  // The recorder keeps running beside a check, so the package must fit in the RAM
  // left: when it does not, the fetch fails and nothing was stopped or prepared.
  program_ = scenario::RandomBytes(900000, 8);
  board_.ServeTftp("Program.bin", BuildPackage({}));
  board::RunResult run = RunWithTmp(ToolSize() + 400 * 1024, "-tftp 127.0.0.1 all -check");
  EXPECT_NE(run.status, 99) << "tmpfs could not be mounted";
  EXPECT_EQ(run.Code(), -1) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("load bin file failed! please try again!\n"));
  EXPECT_THAT(run.out, HasSubstr("Failed to get Image head.\n"));
  EXPECT_THAT(run.out, HasSubstr("load or update failed!err:-1\n"));
  EXPECT_THAT(board_.ReadFile("/var/log/update.log").value_or(""), HasSubstr("tftp: write error"));
  EXPECT_THAT(board_.Calls(), IsEmpty());
  EXPECT_FALSE(board_.Exists("/var/cmdtmp"));
  EXPECT_EQ(board_.TermSignalsToInit(), 0);
}

// ---------------------------------------------------------------- damaged packages

struct Cut {
  const char* name;
  // Bytes kept: a function of the package.
  std::size_t (*kept)(const std::string& package);
};
void PrintTo(const Cut& c, std::ostream* out) {
  *out << c.name;
}

class CutPackage : public BoardScenario, public ::testing::WithParamInterface<Cut> {};

// A check-only run of a package cut short anywhere fails with its code and writes
// nothing; the package file is left as it was.
TEST_P(CutPackage, FailsTheCheckAndChangesNothing) {
  const std::string whole = BuildPackage({});
  const std::string cut = whole.substr(0, GetParam().kept(whole));
  board_.Package(kPackageDir, cut);
  board::RunResult run = Local({"all", "-check"});
  ExpectFailedRun(run);
  EXPECT_THAT(run.out, HasSubstr("load or update failed!err:"));
  EXPECT_THAT(board_.Calls(), IsEmpty());
  EXPECT_TRUE(board_.ReadFile("/mnt/pkg/Program.bin") == cut);
}

INSTANTIATE_TEST_SUITE_P(
    Regions, CutPackage,
    ::testing::Values(Cut{"Empty", [](const std::string&) -> std::size_t { return 0; }},
                      Cut{"InsideTheHeadText", [](const std::string&) -> std::size_t { return 100; }},
                      Cut{"InsideTheBoardList", [](const std::string&) -> std::size_t { return 700; }},
                      Cut{"InsideTheSignatureBlock", [](const std::string&) -> std::size_t { return 1800; }},
                      Cut{"InsideTheCount", [](const std::string&) -> std::size_t { return 2050; }},
                      Cut{"InsideTheTable", [](const std::string&) -> std::size_t { return 2052 + 144 * 3 + 70; }},
                      Cut{"BeforeTheData", [](const std::string&) -> std::size_t { return 4096; }},
                      Cut{"InsideTheKernel",
                          [](const std::string& p) -> std::size_t {
                            return scenario::EntryOffset(p, scenario::kKernelEntry) + 5000;
                          }},
                      Cut{"InsideTheProgram",
                          [](const std::string& p) -> std::size_t {
                            return scenario::EntryOffset(p, scenario::kProgramEntry) + 1000;
                          }},
                      Cut{"LastByte", [](const std::string& p) -> std::size_t { return p.size() - 1; }}),
    [](const ::testing::TestParamInfo<Cut>& info) { return std::string(info.param.name); });

// A second pass (the stage that writes) of a package cut inside the program: the
// check fails before any partition is touched.
TEST_F(FaultScenario, AnUpdateOfAPackageCutInsideTheProgramWritesNothing) {
  PrepareWrites();
  const std::string whole = BuildPackage({});
  board_.Package(kPackageDir, whole.substr(0, scenario::EntryOffset(whole, scenario::kProgramEntry) + 1000));
  board::RunResult run = Local({"all", "-w", "-loop"});
  ExpectFailedRun(run);
  EXPECT_EQ(run.Code(), -9) << run.out;
  EXPECT_THAT(run.out, HasSubstr("update check crc failed."));
  EXPECT_THAT(FlashToolLines(), IsEmpty());
  EXPECT_TRUE(board_.ReadFile("/dev/mtd4") == Untouched());
  EXPECT_TRUE(board_.ReadFile("/dev/mtd5") == Untouched());
}

// A forced update skips the CRC check. A package cut inside the program then gives
// the writer a range that ends past the file: the program is refused before its
// partition is erased, and the update fails instead of reporting a half-written
// program as a success.
TEST_F(FaultScenario, AForcedUpdateOfAPackageCutInsideTheProgramIsNoSuccess) {
  PrepareWrites();
  const std::string whole = BuildPackage({});
  const std::string cut = whole.substr(0, scenario::EntryOffset(whole, scenario::kProgramEntry) + 1000);
  board_.Package(kPackageDir, cut);
  board::RunResult run = Local({"all", "-w", "-loop", "-f"});
  ExpectFailedRun(run);
  EXPECT_EQ(run.Code(), -1);
  EXPECT_THAT(
      run.out,
      HasSubstr("image of 300000 bytes at " + std::to_string(scenario::EntryOffset(whole, scenario::kProgramEntry)) +
                " is beyond the end of /mnt/pkg/Program.bin (" + std::to_string(cut.size()) + " bytes)\n"));
  EXPECT_TRUE(board_.ReadFile("/dev/mtd4") == Written(kernel_));  // whole in the package
  EXPECT_TRUE(board_.ReadFile("/dev/mtd5") == Untouched());
  EXPECT_EQ(board_.Calls("nandwrite").size(), 1U);
}

// The count at byte 2048 is outside the CRC. A count of millions gives a table of
// entries that read as absent past the file; the largest counts cannot be
// allocated at all. Either way the run ends on its own, and a success has written
// exactly the package's images.
struct CountCase {
  const char* name;
  uint32_t count;
};
void PrintTo(const CountCase& c, std::ostream* out) {
  *out << c.name;
}
class HugeCount : public BoardScenario, public ::testing::WithParamInterface<CountCase> {};

TEST_P(HugeCount, EndsOnItsOwnAndNeverWritesWrongImages) {
  PrepareWrites();
  std::string package = BuildPackage({});
  scenario::PutU32(package, 2048, GetParam().count);
  board_.Package(kPackageDir, package);
  board::RunResult run = Local({"all", "-w", "-loop"});
  EXPECT_NE(run.status, 124) << "the run did not end\n" << run.out;
  if (run.status == 0) {
    EXPECT_TRUE(board_.ReadFile("/dev/mtd4") == Written(kernel_));
    EXPECT_TRUE(board_.ReadFile("/dev/mtd5") == Written(program_));
    EXPECT_THAT(run.out, HasSubstr("update all success!"));
  } else {
    ExpectFailedRun(run);
    EXPECT_THAT(board_.Calls("nandwrite"), IsEmpty());
  }
  EXPECT_THAT(run.out, HasSubstr("sub image count " + std::to_string(GetParam().count)));
}

INSTANTIATE_TEST_SUITE_P(Counts, HugeCount,
                         ::testing::Values(CountCase{"Million", 1000000U}, CountCase{"Largest", 0xFFFFFFFFU}),
                         [](const ::testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

}  // namespace
