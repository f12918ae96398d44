#include "customisation/custom_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "unit/customisation/custom_fixture.h"
#include "unit/customisation/zip_builder.h"

namespace customisation {
namespace {

using customisation_test::BuildZip;
using customisation_test::Directory;
using customisation_test::File;
using customisation_test::Special;
using ::testing::HasSubstr;
using ::testing::Not;

// The unzip of these tests is a fake: a test puts the members it wants into the
// oem folder itself, and the archive only has to pass the member check.
class LoadCustomTest : public customisation_test::CustomFixture {
 protected:
  // The archive needs only one acceptable member to get past the check. What the later steps find
  // depends on the files a test puts into oem_, not on this content.
  void SetUp() override {
    CustomFixture::SetUp();
    paths_.work_dir = dir_;
    oem_ = dir_ + "/oem";
    archive_ = dir_ + "/custom.zip";
    WriteFile(archive_, BuildZip({File("oem/cfginfo.txt", "@@\r\n$$\r\n")}));
  }

  // The command helpers spell out the exact text the loader must run. They also serve as keys of
  // processes_.shell_exit, so a difference of one character would leave a planned failure unused.
  // Quoted adds quotes but escapes nothing, so the helpers fit only paths without a single quote.
  // With ";" the status of this line is that of unzip, whatever mkdir returned.
  std::string UnzipCommand() const {
    return "mkdir -p " + Quoted(oem_) + ";unzip " + Quoted(archive_) + " -d " + Quoted(dir_);
  }
  std::string ManuLoad() const { return "loadtools " + Quoted(oem_ + "/manuinfoTmp.txt") + " ManuInfo"; }
  std::string CfgLoad() const { return "loadtools " + Quoted(oem_ + "/cfginfo.txt") + " CfgInfo"; }
  std::string MergedRemoval() const { return "rm -rf " + Quoted(oem_ + "/manuinfoTmp.txt"); }
  // The logo is moved out of the oem folder first and written from its new place, so LogoWrite
  // names a path in the work directory.
  std::string LogoMove() const { return "mv " + Quoted(oem_ + "/bootlogo_non.gz") + " " + Quoted(dir_ + "/"); }
  std::string LogoWrite() const { return "flash_tool w " + Quoted(dir_ + "/bootlogo_non.gz"); }
  // Changing into the oem folder keeps directory names out of the tar member, which is plain
  // res.zip. The status of the whole line is that of the closing "cd -", not that of tar.
  std::string ResourcePack() const {
    return "cd " + Quoted(oem_) + ";tar zcvf " + Quoted(dir_ + "/res_compress.tar.gz") + " 'res.zip';cd -";
  }
  std::string ResourceWrite() const { return "flash_tool w " + Quoted(dir_ + "/res_compress.tar.gz"); }
  // The loader writes the merged file itself, not through a command, so it really exists although
  // the commands are fakes.
  std::string Merged() const { return ReadText(oem_ + "/manuinfoTmp.txt"); }
  // Every piece an archive can hold, in the oem folder, and the commands that load them in order.
  void WriteEveryPiece() const {
    WriteFile(oem_ + "/manuinfo.txt", "VENDOR:acme\n");
    WriteFile(oem_ + "/cfginfo.txt", "@@\r\n$$\r\n");
    WriteFile(oem_ + "/bootlogo_non.gz", "logo");
    WriteFile(oem_ + "/res.zip", "res");
  }
  // Fits the content written by WriteEveryPiece only: its manufacturing file has no identity line,
  // so no "pipe:" entry for reading the environment appears in the list.
  std::vector<std::string> EveryPieceCommands() const {
    return {UnzipCommand(), MergedRemoval(), ManuLoad(),     CfgLoad(),
            LogoMove(),     LogoWrite(),     ResourcePack(), ResourceWrite()};
  }

  CustomPaths paths_;
  // A copy of the derived path. A test that changes paths_.work_dir has to set this again, as the
  // quoting test does, or the helpers keep naming the old folder.
  std::string oem_;
  std::string archive_;
};

// The other tests replace work_dir with a scratch directory, so only this one notices a change of
// the paths used on the device.
TEST(CustomPathsTest, ProductPathsAreTheDefaults) {
  CustomPaths paths;
  EXPECT_EQ(paths.work_dir, "/tmp");
  EXPECT_EQ(paths.OemDir(), "/tmp/oem");
  EXPECT_EQ(paths.ManuInfoFile(), "/tmp/oem/manuinfo.txt");
  EXPECT_EQ(paths.MergedManuInfoFile(), "/tmp/oem/manuinfoTmp.txt");
  EXPECT_EQ(paths.CfgInfoFile(), "/tmp/oem/cfginfo.txt");
  EXPECT_STREQ(kCustomArchivePath, "/tmp/custom.zip");
}

// The name of the manufacturing file is logged before it is known to exist, so the line appears
// here too. The absent logo and resources leave neither a command nor a log line.
TEST_F(LoadCustomTest, OnlyConfigurationInformation) {
  WriteFile(oem_ + "/cfginfo.txt", "@@\r\n$$\r\n");
  EXPECT_EQ(UPDATE_LoadCustom(archive_, paths_), 0);
  EXPECT_EQ(processes_.shell_commands, (std::vector<std::string>{UnzipCommand(), CfgLoad()}));
  EXPECT_EQ(LogMessages(), "UPDATE_LoadManuInfo file : " + oem_ + "/manuinfo.txt.\n" + CfgLoad() + "\n");
  EXPECT_EQ(Console(), "");
}

TEST_F(LoadCustomTest, EveryPieceIsLoadedInOrder) {
  WriteEveryPiece();
  EXPECT_EQ(UPDATE_LoadCustom(archive_, paths_), 0);
  EXPECT_EQ(processes_.shell_commands, EveryPieceCommands());
  // Only the loadtools and flash_tool commands are logged; unzip, rm, mv and tar run without a log
  // line.
  EXPECT_EQ(LogMessages(), "UPDATE_LoadManuInfo file : " + oem_ + "/manuinfo.txt.\n" + ManuLoad() + "\n" + CfgLoad() +
                               "\n" + LogoWrite() + "\n" + ResourceWrite() + "\n");
  EXPECT_EQ(Merged(), "VENDOR:acme\n");
}

// A line is replaced when it starts with one of the identity keys, whatever follows:
// "MAC_ADDRESS_2:" and a bare "MAC_ADDRESS" both become the environment's MAC_ADDRESS line. A
// leading blank, another first letter or the key further along the line keeps the line as it is.
// The replacement brings its own line end, so the CRLF of the first line becomes LF, while the
// last line stays without one.
TEST_F(LoadCustomTest, IdentityLinesComeFromTheDeviceEnvironment) {
  WriteFile(oem_ + "/manuinfo.txt",
            "DEVICE_SERIAL_NUMBER:OEM-0001\r\n"
            "MAC_ADDRESS:00:00:00:00:00:01\n"
            "VENDOR:acme\n"
            "MAC_ADDRESS_2:00:00:00:00:00:02\n"
            "BOARD_SERIAL_NUMBER:OEM-BOARD\n"
            " MAC_ADDRESS:leading blank\n"
            "XMAC_ADDRESS:other key\n"
            "MODEL MAC_ADDRESS:other key\n"
            "NOTE=MAC_ADDRESS:value only\n"
            "MAC_ADDRESS\n"
            "LAST:no line end");
  // Quotes and "$(x)" in the value show that it is copied as text: it reaches the merged file
  // unchanged.
  processes_.pipe_lines["cat /proc/env | grep DEVICE_SERIAL_NUMBER"] = "DEVICE_SERIAL_NUMBER=DS-42 'quoted';$(x)\n";
  processes_.pipe_lines["cat /proc/env | grep MAC_ADDRESS"] = "MAC_ADDRESS=24:0f:9b:11:22:33\n";
  // The environment has no board serial number: the line of the file is kept.

  EXPECT_EQ(UPDATE_LoadCustom(archive_, paths_), 0);
  EXPECT_EQ(Merged(),
            "DEVICE_SERIAL_NUMBER=DS-42 'quoted';$(x)\n"
            "MAC_ADDRESS=24:0f:9b:11:22:33\n"
            "VENDOR:acme\n"
            "MAC_ADDRESS=24:0f:9b:11:22:33\n"
            "BOARD_SERIAL_NUMBER:OEM-BOARD\n"
            " MAC_ADDRESS:leading blank\n"
            "XMAC_ADDRESS:other key\n"
            "MODEL MAC_ADDRESS:other key\n"
            "NOTE=MAC_ADDRESS:value only\n"
            "MAC_ADDRESS=24:0f:9b:11:22:33\n"
            "LAST:no line end");
  // The environment is only read through its pipes, and its values never reach a command.
  EXPECT_EQ(processes_.shell_commands,
            (std::vector<std::string>{UnzipCommand(), MergedRemoval(), "pipe:cat /proc/env | grep DEVICE_SERIAL_NUMBER",
                                      "pipe:cat /proc/env | grep MAC_ADDRESS", "pipe:cat /proc/env | grep MAC_ADDRESS",
                                      "pipe:cat /proc/env | grep BOARD_SERIAL_NUMBER",
                                      "pipe:cat /proc/env | grep MAC_ADDRESS", ManuLoad()}));
  struct stat info {};
  ASSERT_EQ(::stat((oem_ + "/manuinfoTmp.txt").c_str(), &info), 0);
  // umask can only be read by setting it, so the second call puts the old value back. The merged
  // file is created with mode 0777 less the mask; a mask of 022 would give 0755.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0777 & ~mask);
}

// Both long lines exceed one piece. The rest of a kept line must be copied without being taken for
// a new line, and the rest of a replaced line must be dropped, so no "v" is left over from the
// MAC_ADDRESS line. The environment line has 12 + 600 = 612 characters, of which the first 511 are
// used and 101 are lost.
TEST_F(LoadCustomTest, LongLinesAreHandledWhole) {
  const std::string long_value(700, 'v');
  WriteFile(oem_ + "/manuinfo.txt", "NOTE:" + long_value + "\nMAC_ADDRESS:" + long_value + "\nEND:1\n");
  // An environment line cut at the piece size still ends its line in the merged file.
  const std::string env_line = "MAC_ADDRESS=" + std::string(600, 'e');
  processes_.pipe_lines["cat /proc/env | grep MAC_ADDRESS"] = env_line;

  EXPECT_EQ(UPDATE_LoadCustom(archive_, paths_), 0);
  EXPECT_EQ(Merged(), "NOTE:" + long_value + "\n" + env_line.substr(0, 511) + "\nEND:1\n");
}

// The missing line end is added; otherwise VENDOR would be glued to the address and lost as a line
// of its own.
TEST_F(LoadCustomTest, EnvironmentLineWithoutLineEndKeepsTheNextLineApart) {
  WriteFile(oem_ + "/manuinfo.txt", "MAC_ADDRESS:1\nVENDOR:acme\n");
  processes_.pipe_lines["cat /proc/env | grep MAC_ADDRESS"] = "MAC_ADDRESS=24:0f:9b:11:22:33";
  EXPECT_EQ(UPDATE_LoadCustom(archive_, paths_), 0);
  EXPECT_EQ(Merged(), "MAC_ADDRESS=24:0f:9b:11:22:33\nVENDOR:acme\n");
}

TEST_F(LoadCustomTest, FailingManufacturingLoadDoesNotStopTheLaterSteps) {
  WriteEveryPiece();
  // The list holds the exit codes of successive runs of that command.
  processes_.shell_exit[ManuLoad()] = {1};
  EXPECT_EQ(UPDATE_LoadCustom(archive_, paths_), 0);
  EXPECT_EQ(processes_.shell_commands, EveryPieceCommands());
  std::string log = LogMessages();
  EXPECT_THAT(log, HasSubstr(ManuLoad() + "\nUPDATE_LoadManuInfo failed.\n" + CfgLoad() + "\n"));
  // That message belongs to a failed merge. Here the merge worked and only loadtools failed, so
  // the two causes can be told apart in the log.
  EXPECT_THAT(log, Not(HasSubstr("UPDATE_AdaptManuInfo file failed")));
  EXPECT_EQ(Console(), "");
}

// Each step goes on after the failure of the one before: the logo is written even though its move
// failed. Status 127, which a shell gives for a command it cannot find, is handled like any other
// non-zero status.
TEST_F(LoadCustomTest, FailuresOfTheDeviceUtilitiesAreLoggedOnly) {
  WriteFile(oem_ + "/cfginfo.txt", "@@\r\n$$\r\n");
  WriteFile(oem_ + "/bootlogo_non.gz", "logo");
  WriteFile(oem_ + "/res.zip", "res");
  processes_.shell_exit[CfgLoad()] = {2};
  processes_.shell_exit[LogoWrite()] = {1};
  processes_.shell_exit[ResourceWrite()] = {127};
  // The results of mv and tar are not used.
  processes_.shell_exit[LogoMove()] = {1};
  processes_.shell_exit[ResourcePack()] = {2};
  EXPECT_EQ(UPDATE_LoadCustom(archive_, paths_), 0);
  EXPECT_EQ(LogMessages(), "UPDATE_LoadManuInfo file : " + oem_ + "/manuinfo.txt.\n" + CfgLoad() +
                               "\nUPDATE_LoadCfgInfo failed.\n" + LogoWrite() +
                               "\nUPDATE_LoadLogoFile bootlogo_non.gz failed.\n" + ResourceWrite() +
                               "\nUPDATE_LoadLogoFile res.zip failed.\n");
  EXPECT_EQ(Console(), "");
}

// The exit code of unzip is returned unchanged. The pieces already in the oem folder are not
// loaded, and the log lacks the "custom file refused" line that marks a failed member check.
TEST_F(LoadCustomTest, FailedUnpackStopsEverything) {
  WriteFile(oem_ + "/manuinfo.txt", "VENDOR:acme\n");
  WriteFile(oem_ + "/cfginfo.txt", "@@\r\n$$\r\n");
  WriteFile(oem_ + "/bootlogo_non.gz", "logo");
  processes_.shell_exit[UnzipCommand()] = {9};
  EXPECT_EQ(UPDATE_LoadCustom(archive_, paths_), 9);
  EXPECT_EQ(processes_.shell_commands, (std::vector<std::string>{UnzipCommand()}));
  EXPECT_EQ(LogMessages(), "tar file " + archive_ + " failed.\n");
}

TEST_F(LoadCustomTest, RefusedArchivesAreFailedUnpacksAndRunNothing) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"parent folder", BuildZip({File("oem/cfginfo.txt", "c"), File("../x", "x")}),
       "member outside the oem folder: ../x"},
      {"absolute", BuildZip({File("/etc/x", "x")}), "member outside the oem folder: /etc/x"},
      {"parent of a folder beside", BuildZip({File("__MACOSX/../../x", "x")}),
       "member outside the oem folder: __MACOSX/../../x"},
      {"link", BuildZip({Special("oem/l", "/etc", 0120777)}), "member is neither a file nor a directory: oem/l"},
      {"not an archive", "not a zip archive at all, just words in a file\n", "no end of central directory record"},
  };
  WriteFile(oem_ + "/cfginfo.txt", "@@\r\n$$\r\n");
  for (const Case& c : cases) {
    processes_.shell_commands.clear();
    frame::CloseUpdateLog();
    std::filesystem::remove(LogPath());
    frame::OpenUpdateLogAt(LogPath().c_str());
    WriteFile(archive_, c.bytes);
    EXPECT_EQ(UPDATE_LoadCustom(archive_, paths_), frame::kResultFailed) << c.what;
    EXPECT_TRUE(processes_.shell_commands.empty()) << c.what;
    EXPECT_EQ(LogMessages(), std::string("custom file refused: ") + c.reason + ".\ntar file " + archive_ + " failed.\n")
        << c.what;
  }
  processes_.shell_commands.clear();
  EXPECT_EQ(UPDATE_LoadCustom(dir_ + "/missing.zip", paths_), frame::kResultFailed);
  EXPECT_TRUE(processes_.shell_commands.empty());
  EXPECT_EQ(Console(), "");
}

// A failed merge skips the manufacturing load but not the configuration load. Three levels each
// log a line of their own, from the failed write up to UPDATE_LoadManuInfo; only the innermost one
// also goes to the console.
TEST_F(LoadCustomTest, MergedFileThatCannotBeWritten) {
  WriteFile(oem_ + "/manuinfo.txt", "VENDOR:acme\n");
  WriteFile(oem_ + "/cfginfo.txt", "@@\r\n$$\r\n");
  // The removal is a fake, so the directory in the way stays.
  std::filesystem::create_directories(oem_ + "/manuinfoTmp.txt");
  EXPECT_EQ(UPDATE_LoadCustom(archive_, paths_), 0);
  EXPECT_EQ(processes_.shell_commands, (std::vector<std::string>{UnzipCommand(), MergedRemoval(), CfgLoad()}));
  std::string write_failed = "Write MaunInfoFile: " + oem_ + "/manuinfoTmp.txt failed\n";
  EXPECT_EQ(LogMessages(), "UPDATE_LoadManuInfo file : " + oem_ + "/manuinfo.txt.\n" + write_failed +
                               "UPDATE_AdaptManuInfo file failed: " + oem_ + "/manuinfo.txt.\n" +
                               "UPDATE_LoadManuInfo failed.\n" + CfgLoad() + "\n");
  EXPECT_EQ(Console(), write_failed);
}

// Opening /dev/full succeeds and only the write fails. With buffered output a text as short as
// this one may not fail before the flush or close, so those results count too. The messages are
// the same as for a file that cannot be opened.
TEST_F(LoadCustomTest, MergedFileThatRunsOutOfSpace) {
  WriteFile(oem_ + "/manuinfo.txt", "VENDOR:acme\n");
  // The removal is a fake, so the merged file stays a link to a device that is always full.
  std::filesystem::create_symlink("/dev/full", oem_ + "/manuinfoTmp.txt");
  EXPECT_EQ(UPDATE_LoadCustom(archive_, paths_), 0);
  std::string write_failed = "Write MaunInfoFile: " + oem_ + "/manuinfoTmp.txt failed\n";
  EXPECT_THAT(LogMessages(), HasSubstr(write_failed + "UPDATE_AdaptManuInfo file failed: " + oem_ +
                                       "/manuinfo.txt.\nUPDATE_LoadManuInfo failed.\n"));
  EXPECT_EQ(Console(), write_failed);
  EXPECT_EQ(processes_.shell_commands, (std::vector<std::string>{UnzipCommand(), MergedRemoval()}));
}

// A read error must not pass for the end of an empty file, or an empty merged file would be
// loaded. No configuration file is present, so no loadtools command may appear at all.
TEST_F(LoadCustomTest, ManufacturingFileThatCannotBeRead) {
  // A directory opens but does not read.
  std::filesystem::create_directories(oem_ + "/manuinfo.txt");
  EXPECT_EQ(UPDATE_LoadCustom(archive_, paths_), 0);
  std::string read_failed = "Read MaunInfoFile: " + oem_ + "/manuinfo.txt failed\n";
  EXPECT_THAT(LogMessages(), HasSubstr(read_failed + "UPDATE_AdaptManuInfo file failed: " + oem_ +
                                       "/manuinfo.txt.\nUPDATE_LoadManuInfo failed.\n"));
  EXPECT_EQ(Console(), read_failed);
  for (const std::string& command : processes_.shell_commands) EXPECT_THAT(command, Not(HasSubstr("loadtools")));
}

// Inside single quotes a quote is written by closing them, adding an escaped quote and opening
// them again: it's becomes 'it'\''s'. The blank and the semicolon need nothing more than the
// quotes. The archive stays in dir_, so Quoted is enough for its path.
TEST_F(LoadCustomTest, PathsAreQuotedInCommands) {
  paths_.work_dir = dir_ + "/it's a dir;x";
  oem_ = paths_.OemDir();
  WriteFile(oem_ + "/cfginfo.txt", "@@\r\n$$\r\n");
  std::string quoted_work = "'" + dir_ + "/it'\\''s a dir;x'";
  std::string quoted_oem = "'" + dir_ + "/it'\\''s a dir;x/oem'";
  EXPECT_EQ(UPDATE_LoadCustom(archive_, paths_), 0);
  EXPECT_EQ(processes_.shell_commands,
            (std::vector<std::string>{"mkdir -p " + quoted_oem + ";unzip " + Quoted(archive_) + " -d " + quoted_work,
                                      "loadtools '" + dir_ + "/it'\\''s a dir;x/oem/cfginfo.txt' CfgInfo"}));
}

// A missing file counts as success and is not logged. The two runs return 3 and then 0, passed on
// as they are. The log holds only the commands, because the "UPDATE_LoadCfgInfo failed." line seen
// in other tests comes from the caller.
TEST_F(LoadCustomTest, LoadCfgInfoRunsOnlyForAnExistingFile) {
  EXPECT_EQ(UPDATE_LoadCfgInfo(dir_ + "/missing.txt"), 0);
  EXPECT_TRUE(processes_.shell_commands.empty());

  std::string file = dir_ + "/cfginfo.txt";
  WriteFile(file, "@@\r\n$$\r\n");
  processes_.shell_exit["loadtools " + Quoted(file) + " CfgInfo"] = {3, 0};
  EXPECT_EQ(UPDATE_LoadCfgInfo(file), 3);
  EXPECT_EQ(UPDATE_LoadCfgInfo(file), 0);
  EXPECT_EQ(LogMessages(), "loadtools " + Quoted(file) + " CfgInfo\nloadtools " + Quoted(file) + " CfgInfo\n");
}

}  // namespace
}  // namespace customisation
