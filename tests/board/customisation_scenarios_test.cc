// Customisation on the simulated board: real zip archives, made here with Debian's
// zip or Python's zipfile, unpacked by the board's busybox unzip, loaded through
// the recording stand-ins of loadtools and flash_tool. The probe runs
// UPDATE_LoadCustom and ApplyLanguageSettings with the product's fixed paths.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/flash_standins.h"
#include "board/host_util.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kProbe = "/usr/bin/customisation_probe";
// The failure checks in ExpectFailedUnpack spell this path out in the expected log line, so a
// change here needs the same change there.
constexpr const char* kArchive = "/tmp/custom.zip";

// A scratch folder of this machine for building archives.
class HostFolder {
 public:
  // mkdtemp fills in the six X characters in place, which is why the pattern is a writable array
  // and not a pointer to a literal. When it fails, path_ stays empty and the destructor has
  // nothing to remove.
  HostFolder() {
    char pattern[] = "/tmp/customisation-archive-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~HostFolder() {
    // The error_code overload of remove_all reports a failed removal here instead of throwing out
    // of the destructor.
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, the same as
// an empty file, so callers check the command that made it separately.
std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteHost(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, and a
  // program started next by RunHost reads the complete file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Runs a program of this machine directly, without a shell, so spaces, "../" or quotes in
// arguments arrive unchanged. argv[0] must be a full path because execv does not search PATH.
// Returns the exit status: 126 when the folder could not be entered, 127 when the program could
// not be started, and -1 when fork or wait failed or a signal ended the child.
int RunHost(const std::vector<std::string>& argv, const std::string& directory) {
  pid_t pid = fork();
  if (pid == 0) {
    // The child leaves with _exit, so it neither runs the test program's exit handlers nor flushes
    // the output buffers it inherited a second time.
    if (chdir(directory.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    // execv finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  // The fork check must come first: waitpid with -1 would wait for whichever child ends next.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An archive made by Debian's zip from a tree of files (paths relative to the
// tree; "name -> target" makes a symbolic link, stored as a link with -y).
std::string ZipTree(const std::map<std::string, std::string>& files) {
  HostFolder folder;
  std::string tree = folder.path() + "/tree";
  for (const auto& [name, content] : files) {
    // For "oem/etc -> /etc" the arrow is found at 7, so the link's name is the first 7 characters,
    // "oem/etc", and its target starts at 7 + 4 = 11, "/etc". The map's value is not used for a
    // link.
    std::size_t arrow = name.find(" -> ");
    if (arrow == std::string::npos) {
      WriteHost(tree + "/" + name, content);
    } else {
      fs::create_directories(fs::path(tree + "/" + name.substr(0, arrow)).parent_path());
      fs::create_symlink(name.substr(arrow + 4), tree + "/" + name.substr(0, arrow));
    }
  }
  // The archive stands beside the tree, not in it, so zip does not meet its own output. Only "oem"
  // is packed: a name outside "oem/" would be written to the tree but left out of the archive.
  std::string archive = folder.path() + "/custom.zip";
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a failure the
  // test goes on with whatever could be read.
  EXPECT_EQ(RunHost({"/usr/bin/zip", "-q", "-r", "-y", "-X", archive, "oem"}, tree), 0);
  return ReadHost(archive);
}

// An archive made by Python's zipfile with the member names exactly as given,
// deflated; members are written in the order of the list.
std::string PythonZip(const std::vector<std::pair<std::string, std::string>>& members) {
  HostFolder folder;
  // With -c, sys.argv[0] is "-c", [1] is the archive, and pairs of member name and content file
  // follow from [2]. Two members make 6 entries, so the loop visits 2 and 4. ZipInfo is given the
  // name directly, which lets names such as "../x" and "/etc/x" into the archive.
  std::vector<std::string> argv = {
      "/usr/bin/python3", "-c",
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for i in range(2, len(sys.argv), 2):\n"
      "        z.writestr(zipfile.ZipInfo(sys.argv[i]), open(sys.argv[i + 1], 'rb').read())\n",
      folder.path() + "/custom.zip"};
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Content files are numbered instead of named after their member, so a member called "../x" or
    // "/etc/x" does not become a path on this machine.
    std::string content = folder.path() + "/member" + std::to_string(i);
    WriteHost(content, members[i].second);
    argv.push_back(members[i].first);
    argv.push_back(content);
  }
  EXPECT_EQ(RunHost(argv, folder.path()), 0);
  return ReadHost(folder.path() + "/custom.zip");
}

// loadtools that keeps a copy of every file it is given, as
// /.board/loaded/<kind>.<call number>, before the recording stand-in runs.
void CaptureLoadtools(board::Board& board) {
  board.WriteFile("/usr/bin/loadtools",
                  "#!/bin/sh\n"
                  "mkdir -p /.board/loaded\n"
                  "n=$(ls /.board/loaded | wc -l)\n"
                  "cp \"$1\" \"/.board/loaded/$2.$((n + 1))\"\n"
                  "exec /.board/standin loadtools \"$0\" \"$@\"\n",
                  0755);
}

// Turns calls into text so that one comparison checks their number, order and arguments together.
std::vector<std::string> Lines(const std::vector<board::Call>& calls) {
  std::vector<std::string> lines;
  for (const board::Call& call : calls) lines.push_back(call.Line());
  return lines;
}

// Every board that runs the probe needs this first. The fixture does it in SetUp; tests that make
// a board for each table row call it themselves.
void PrepareBoard(board::Board& board) {
  board.InstallProgram(kProbe, CUSTOMISATION_PROBE_BINARY);
  CaptureLoadtools(board);
}

// Gives each test one prepared board. Tests that need several boards belong to
// CustomisationBoardCases, a separate suite because GoogleTest does not allow TEST and TEST_F in
// the same one.
class CustomisationBoard : public ::testing::Test {
 protected:
  void SetUp() override { PrepareBoard(board_); }
  // Replaces the archive and runs the probe on it. Files of an earlier run on the same board are
  // still there, so a test that calls this twice must clear what it does not want to carry over.
  board::RunResult LoadCustom(const std::string& archive) {
    board_.WriteFile(kArchive, archive);
    return board_.Run({kProbe, "custom", kArchive});
  }

  board::Board board_;
};

// The CRLF line ends matter: the tests compare the loaded copy byte for byte, so a step that
// rewrote them would show up.
const char kCfgInfo[] = "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:FR\r\n$$\r\n";
// The device's unzip (busybox's applet).
constexpr const char* kUnzipPath = "/usr/bin/unzip";

// Without manuinfo.txt the manufacturing step still logs its start, but calls no loadtools, leaves
// no manuinfoTmp.txt and does not count as a failure.
TEST_F(CustomisationBoard, OnlyConfigurationInformation) {
  board::RunResult run = LoadCustom(PythonZip({{"oem/", ""}, {"oem/cfginfo.txt", kCfgInfo}}));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("probe result: 0\n"));
  EXPECT_EQ(Lines(board_.Calls()), (std::vector<std::string>{"/usr/bin/loadtools /tmp/oem/cfginfo.txt CfgInfo"}));
  EXPECT_EQ(board_.ReadFile("/.board/loaded/CfgInfo.1"), kCfgInfo);
  std::string log = board_.UpdateLog();
  EXPECT_THAT(log, HasSubstr("]UPDATE_LoadManuInfo file : /tmp/oem/manuinfo.txt.\n"));
  EXPECT_THAT(log, HasSubstr("]loadtools '/tmp/oem/cfginfo.txt' CfgInfo\n"));
  EXPECT_THAT(log, Not(HasSubstr("failed")));
  EXPECT_FALSE(board_.Exists("/tmp/oem/manuinfoTmp.txt"));
}

// Its five lines become the five lines of kMerged in the same order. The serial number and both
// MAC_ADDRESS lines are replaced by the board's lines, which end in a bare newline and use "=";
// the last two keep their ":" and CRLF.
const char kManuInfo[] =
    "DEVICE_SERIAL_NUMBER:OEM-SERIAL\r\n"
    "MAC_ADDRESS:00:00:00:00:00:01\r\n"
    "MAC_ADDRESS_2:00:00:00:00:00:02\r\n"
    "VENDOR:acme\r\n"
    "BOARD_SERIAL_NUMBER:OEM-BOARD\r\n";
const char kEnvironment[] =
    "BOOT_DELAY=1\n"
    "DEVICE_SERIAL_NUMBER=DS-2024-000042 'x';$(reboot)\n"
    "MAC_ADDRESS=24:0f:9b:aa:bb:cc\n";
// The board's environment has no board serial number: that line stays the OEM's.
const char kMerged[] =
    "DEVICE_SERIAL_NUMBER=DS-2024-000042 'x';$(reboot)\n"
    "MAC_ADDRESS=24:0f:9b:aa:bb:cc\n"
    "MAC_ADDRESS=24:0f:9b:aa:bb:cc\n"
    "VENDOR:acme\r\n"
    "BOARD_SERIAL_NUMBER:OEM-BOARD\r\n";

std::string FullArchive() {
  // One file for each loading step. The contents of the logo and of res.zip are plain filler,
  // since the tests follow where the files go and do not unpack them.
  return ZipTree({{"oem/manuinfo.txt", kManuInfo},
                  {"oem/cfginfo.txt", kCfgInfo},
                  {"oem/bootlogo_non.gz", "logo image"},
                  {"oem/res.zip", std::string(20000, 'r')}});
}

TEST_F(CustomisationBoard, EveryPieceReachesItsUtility) {
  board_.Fact("env", kEnvironment);
  board::RunResult run = LoadCustom(FullArchive());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Lines(board_.Calls()), (std::vector<std::string>{"/usr/bin/loadtools /tmp/oem/manuinfoTmp.txt ManuInfo",
                                                             "/usr/bin/loadtools /tmp/oem/cfginfo.txt CfgInfo",
                                                             "/usr/bin/flash_tool w /tmp/bootlogo_non.gz",
                                                             "/usr/bin/flash_tool w /tmp/res_compress.tar.gz"}));
  // The identity values come from the board, as its environment gives them.
  EXPECT_EQ(board_.ReadFile("/.board/loaded/ManuInfo.1"), kMerged);
  EXPECT_EQ(board_.ReadFile("/tmp/oem/manuinfoTmp.txt"), kMerged);
  // Number 2, because the ManuInfo copy was the first.
  EXPECT_EQ(board_.ReadFile("/.board/loaded/CfgInfo.2"), kCfgInfo);
  // The logo was moved out of the folder; the resources were packed beside it.
  EXPECT_EQ(board_.ReadFile("/tmp/bootlogo_non.gz"), "logo image");
  EXPECT_FALSE(board_.Exists("/tmp/oem/bootlogo_non.gz"));
  // A missing file becomes an empty string and stops the test at the size check, before the two
  // gzip magic bytes 1f 8b are compared.
  std::string packed = board_.ReadFile("/tmp/res_compress.tar.gz").value_or("");
  ASSERT_GE(packed.size(), 2U);
  EXPECT_EQ(packed.substr(0, 2), "\x1f\x8b");
  // This starts the board again on the same root, where the packed file of the first run still
  // lies. The bare name "res.zip" shows that it was packed without its folder.
  board::RunResult listed = board_.Shell("tar tzf /tmp/res_compress.tar.gz");
  EXPECT_EQ(listed.out, "res.zip\n");

  std::string log = board_.UpdateLog();
  EXPECT_THAT(log, HasSubstr("]loadtools '/tmp/oem/manuinfoTmp.txt' ManuInfo\n"));
  EXPECT_THAT(log, HasSubstr("]flash_tool w '/tmp/bootlogo_non.gz'\n"));
  EXPECT_THAT(log, HasSubstr("]flash_tool w '/tmp/res_compress.tar.gz'\n"));
  EXPECT_THAT(log, Not(HasSubstr("failed")));
  // No value of the environment reached a command: the stand-in of reboot was not called.
  EXPECT_TRUE(board_.Calls("reboot").empty());
}

TEST_F(CustomisationBoard, FailingLoadtoolsForTheManufacturingInformation) {
  board_.Fact("env", kEnvironment);
  // The first loadtools call, the one for ManuInfo, exits with 3 and the second succeeds. The
  // expected calls are the same as without a failure: later steps go on and the result stays 0.
  board_.Program("loadtools").FailTimes(1, 3);
  board::RunResult run = LoadCustom(FullArchive());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("probe result: 0\n"));
  EXPECT_EQ(Lines(board_.Calls()), (std::vector<std::string>{"/usr/bin/loadtools /tmp/oem/manuinfoTmp.txt ManuInfo",
                                                             "/usr/bin/loadtools /tmp/oem/cfginfo.txt CfgInfo",
                                                             "/usr/bin/flash_tool w /tmp/bootlogo_non.gz",
                                                             "/usr/bin/flash_tool w /tmp/res_compress.tar.gz"}));
  std::string log = board_.UpdateLog();
  EXPECT_THAT(log, HasSubstr("]UPDATE_LoadManuInfo failed.\n"));
  // The merge itself worked and only its loading failed, so just the loading step may log a
  // failure.
  EXPECT_THAT(log, Not(HasSubstr("UPDATE_AdaptManuInfo file failed")));
  EXPECT_THAT(log, Not(HasSubstr("UPDATE_LoadCfgInfo failed")));
}

TEST_F(CustomisationBoard, FailingFlashToolIsLoggedOnly) {
  board_.Program("flash_tool").Status(1);
  board::RunResult run = LoadCustom(FullArchive());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // Two calls, logo and resources: a failed logo does not keep the resources from being tried.
  EXPECT_EQ(board_.Program("flash_tool").CallCount(), 2);
  std::string log = board_.UpdateLog();
  EXPECT_THAT(log, HasSubstr("]UPDATE_LoadLogoFile bootlogo_non.gz failed.\n"));
  EXPECT_THAT(log, HasSubstr("]UPDATE_LoadLogoFile res.zip failed.\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("UPDATE_LoadLogoFile")));
}

// Every refused or unreadable archive: the unpack line, a non-zero result, and
// nothing else: no utility call, no folder, no file outside it.
void ExpectFailedUnpack(board::Board& board, const board::RunResult& run) {
  // Exactly 1 is the probe's own answer for a non-zero result. It rules out 2 (wrong usage), 124
  // (timeout) and 125 (board not set up), which a check for non-zero would let through.
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_THAT(run.out, Not(HasSubstr("probe result: 0\n")));
  EXPECT_THAT(board.UpdateLog(), HasSubstr("]tar file /tmp/custom.zip failed.\n"));
  EXPECT_TRUE(board.Calls().empty());
  EXPECT_THAT(board.UpdateLog(), Not(HasSubstr("UPDATE_LoadManuInfo")));
}

TEST(CustomisationBoardCases, ArchivesThatCannotBeRead) {
  std::string good = PythonZip({{"oem/cfginfo.txt", kCfgInfo}});
  // A zip archive keeps its central directory at the end, so the first half of a good archive has
  // lost it.
  for (const std::string& bytes : {std::string("this is no zip archive\n"), good.substr(0, good.size() / 2)}) {
    board::Board board;
    PrepareBoard(board);
    board.WriteFile(kArchive, bytes);
    board::RunResult run = board.Run({kProbe, "custom", kArchive});
    ExpectFailedUnpack(board, run);
    EXPECT_FALSE(board.Exists("/tmp/oem"));
  }
}

TEST_F(CustomisationBoard, UnzipThatFails) {
  // The device's unzip fails (whatever stands at "/tmp/oem" is replaced by the
  // tool's own folder first, so only unzip itself can fail here).
  board::RecordApplet(board_, kUnzipPath, 1);
  // ExpectFailedUnpack does not fit here: it demands an empty call log, while the recorded unzip
  // adds one entry.
  board::RunResult run = LoadCustom(PythonZip({{"oem/cfginfo.txt", kCfgInfo}}));
  EXPECT_NE(run.status, 0);
  EXPECT_THAT(board_.UpdateLog(), HasSubstr("]tar file /tmp/custom.zip failed.\n"));
  EXPECT_FALSE(board_.Exists("/tmp/oem/cfginfo.txt"));
  EXPECT_EQ(board_.Calls().size(), 1U);  // the unzip's own record, no device utility
}

TEST_F(CustomisationBoard, WhateverStandsAtTheOemFolderIsReplacedBeforeTheUnpack) {
  // A file, or a link to another folder, put at "/tmp/oem" by anyone: the archive
  // is unpacked into a folder of the tool's own, never through the link.
  board_.MakeDirectory("/etc/elsewhere");
  for (const char* planted : {"file", "link"}) {
    SCOPED_TRACE(planted);
    // Both rounds share one board, so the folder unpacked in the first must go before the link is
    // planted in the second.
    board_.Remove("/tmp/oem");
    if (std::string(planted) == "file") {
      board_.WriteFile("/tmp/oem", "in the way");
    } else {
      // The link's target is absolute and is followed inside the board, where it names the folder
      // made above. ASSERT is used because without the link the round would prove nothing.
      ASSERT_EQ(board::HostCommand("ln -s /etc/elsewhere " + board_.HostPath("/tmp/oem")), 0);
    }
    board::RunResult run = LoadCustom(PythonZip({{"oem/cfginfo.txt", kCfgInfo}}));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_FALSE(board_.Exists("/etc/elsewhere/cfginfo.txt"));
    // is_symlink looks at the entry itself and does not follow it, so this checks that the link
    // was replaced by something else.
    EXPECT_FALSE(fs::is_symlink(board_.HostPath("/tmp/oem")));
    EXPECT_EQ(board_.ReadFile("/tmp/oem/cfginfo.txt"), kCfgInfo);
  }
}

TEST(CustomisationBoardCases, MembersOutsideTheFolderAreNeverWritten) {
  struct Case {
    const char* what;
    std::string archive;
    std::vector<std::string> must_not_exist;  // paths inside the board
  };
  // The paths follow from unpacking in /tmp: "../x" leads to /x, "oem/../../etc/x" to /etc/x.
  // Where /tmp/x or /tmp/etc/x is listed too, it is the place the member would land if the leading
  // "../" or "/" were merely stripped. The link comes from ZipTree because PythonZip writes plain
  // members.
  const std::vector<Case> cases = {
      {"parent folder", PythonZip({{"oem/cfginfo.txt", kCfgInfo}, {"../x", "planted"}}), {"/x", "/tmp/x"}},
      {"absolute path", PythonZip({{"oem/cfginfo.txt", kCfgInfo}, {"/etc/x", "planted"}}), {"/etc/x", "/tmp/etc/x"}},
      {"deep parent", PythonZip({{"oem/../../etc/x", "planted"}}), {"/etc/x"}},
      {"parent of a folder beside",
       PythonZip({{"oem/cfginfo.txt", kCfgInfo}, {"__MACOSX/../../x", "planted"}}),
       {"/x", "/tmp/x"}},
      {"link out of the folder", ZipTree({{"oem/cfginfo.txt", kCfgInfo}, {"oem/etc -> /etc", ""}}), {"/tmp/oem/etc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board::Board board;
    PrepareBoard(board);
    board.WriteFile(kArchive, c.archive);
    board::RunResult run = board.Run({kProbe, "custom", kArchive});
    ExpectFailedUnpack(board, run);
    EXPECT_THAT(board.UpdateLog(), HasSubstr("]custom file refused: "));
    // One bad member refuses the whole archive: the good oem/cfginfo.txt beside it is not unpacked
    // either.
    EXPECT_FALSE(board.Exists("/tmp/oem"));
    for (const std::string& path : c.must_not_exist) EXPECT_FALSE(board.Exists(path)) << path;
  }
}

// The counterpart of the refused "__MACOSX/../../x": members that stay inside the unpack folder
// but outside oem/ are skipped without refusing the archive.
TEST_F(CustomisationBoard, MembersBesideTheFolderStayPackedAndTheFolderIsLoaded) {
  // What archivers add beside the folder: resource forks, and a file at the top.
  board::RunResult run = LoadCustom(PythonZip({{"oem/", ""},
                                               {"oem/cfginfo.txt", kCfgInfo},
                                               {"__MACOSX/", ""},
                                               {"__MACOSX/oem/._cfginfo.txt", "resource fork"},
                                               {"busybox", "planted"}}));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("probe result: 0\n"));
  EXPECT_EQ(Lines(board_.Calls()), (std::vector<std::string>{"/usr/bin/loadtools /tmp/oem/cfginfo.txt CfgInfo"}));
  EXPECT_EQ(board_.ReadFile("/.board/loaded/CfgInfo.1"), kCfgInfo);
  EXPECT_FALSE(board_.Exists("/tmp/__MACOSX"));
  EXPECT_FALSE(board_.Exists("/tmp/busybox"));
  EXPECT_THAT(board_.UpdateLog(), Not(HasSubstr("refused")));
}

// --- language configuration ---

std::string Devcap(const std::string& support, const std::string& current) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DevCap>\n  <System>\n";
  // An empty argument leaves its element out, so Devcap("", "") is well-formed XML with neither
  // setting.
  if (!support.empty()) text += "    <Oem><ACustomCfg SupportLanguage=\"" + support + "\"/></Oem>\n";
  if (!current.empty()) text += "    <CurLanguage>" + current + "</CurLanguage>\n";
  return text + "  </System>\n</DevCap>\n";
}

TEST(CustomisationBoardCases, LanguageSettingsAreLoadedAndTheFileRemoved) {
  struct Case {
    std::string support;
    std::string current;
    const char* lines;
  };
  // The support list is written as exactly four hexadecimal numbers: "3" is filled up with zeros,
  // 256 becomes 100, and of six entries the first four are kept.
  const std::vector<Case> cases = {
      {"3", "1", "DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3,0,0,0\r\n"},
      {"0,256", "40", "DEFAULT_LANGUAGE:ET\r\nSUPPORT_LANGUAGE:0,100,0,0\r\n"},
      {"1,2,3,4,5,6", "0", "DEFAULT_LANGUAGE:ZH\r\nSUPPORT_LANGUAGE:1,2,3,4\r\n"},
      {"2", "257", "DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:2,0,0,0\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.support + " / " + c.current);
    board::Board board;
    PrepareBoard(board);
    board.WriteFile("/var/devcap/devcap.xml", Devcap(c.support, c.current));
    board::RunResult run = board.Run({kProbe, "language"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Lines(board.Calls()), (std::vector<std::string>{"/usr/bin/loadtools /tmp/cfginfo.txt CfgInfo"}));
    EXPECT_EQ(board.ReadFile("/.board/loaded/CfgInfo.1"),
              std::string("@@\r\nE_CONFIG_VER:1.00\r\n") + c.lines + "$$\r\n");
    EXPECT_FALSE(board.Exists("/tmp/cfginfo.txt"));
    EXPECT_THAT(run.out, HasSubstr("Get xml language default:"));
  }
}

TEST(CustomisationBoardCases, UnusableCapabilityFileKeepsTheConfiguration) {
  struct Case {
    const char* what;
    std::optional<std::string> devcap;  // no file when empty
    const char* message;
  };
  // The messages are the complete expected text, with the support list filled up to four numbers,
  // as in 3/0/0/0. The malformed file breaks off inside a closing tag, so it does not parse at
  // all.
  const std::vector<Case> cases = {
      {"no current language", Devcap("3", "255"), "Default language(255) is not in support language(3/0/0/0).\n"},
      {"both elements missing", Devcap("", ""),
       "A custom node is NULL.\nCurrent language node is NULL.\nDefault and support language are inexistence.\n"},
      {"malformed", std::string("<DevCap><CurLanguage>1</Cur"), "XmlNode is NULL.\n"},
      {"missing", std::nullopt, "/var/devcap/devcap.xml inexistence\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board::Board board;
    PrepareBoard(board);
    // Planted so that a failing run that wrote or removed this file would be noticed at the end.
    board.WriteFile("/tmp/cfginfo.txt", "left by an earlier step");
    if (c.devcap) board.WriteFile("/var/devcap/devcap.xml", *c.devcap);
    board::RunResult run = board.Run({kProbe, "language"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr(c.message));
    // Each line of the message is a log line of its own.
    std::istringstream lines(c.message);
    // The printed text has the lines directly after one another, but in the log each has its own
    // prefix ending in "]", so they are looked up one by one. The final newline yields no extra
    // empty line.
    for (std::string line; std::getline(lines, line);) EXPECT_THAT(board.UpdateLog(), HasSubstr("]" + line + "\n"));
    EXPECT_TRUE(board.Calls().empty());
    // Nothing was written over the file of the earlier step either.
    EXPECT_EQ(board.ReadFile("/tmp/cfginfo.txt"), "left by an earlier step");
  }
}

}  // namespace
