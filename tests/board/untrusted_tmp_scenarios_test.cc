// "/tmp" belongs to everyone: any user of the recorder may put files, links and
// folders at the fixed names the update tool uses there before a run (or while it
// runs). These scenarios plant them on the simulated board and run the real tool as
// root: a link is never written through, a planted program never runs, a file of
// another user is never kept in place, and a package fetched by one run is never
// installed by another.
//
// The board maps root only, so "another user" is an unmapped owner: the test gives
// the planted file this machine's uid 1000, which the board sees as nobody.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/flash_standins.h"
#include "board/scenario_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kCanary = "/etc/canary";
constexpr const char* kCanaryText = "kept\n";
constexpr const char* kOtherUser = "1000:1000";

// A program planted in "/tmp" that leaves a mark when anyone runs it.
std::string MarkingProgram(const std::string& mark) {
  return "#!/bin/sh\necho \"$0 $*\" >>" + mark + "\nexit 0\n";
}

// An OEM archive with the pieces that go through fixed names in "/tmp": the
// configuration information, the boot logo and the resources.
std::string OemArchive(const std::string& folder) {
  const std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    z.writestr('oem/cfginfo.txt', '@@\\r\\n$$\\r\\n')\n"
      "    z.writestr('oem/bootlogo_non.gz', 'logo bytes')\n"
      "    z.writestr('oem/res.zip', 'resource bytes')\n";
  EXPECT_EQ(board::HostCommand("/usr/bin/python3 -c " + frame::ShellQuote(script) + " " + folder + "/custom.zip"), 0);
  return folder + "/custom.zip";
}

class UntrustedTmp : public scenario::BoardScenario {
 protected:
  void SetUp() override {
    scenario::BoardScenario::SetUp();
    if (IsSkipped()) return;
    board_.WriteFile(kCanary, kCanaryText);
    board_.WriteFile("/var/devcap/devcap.xml",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DevCap>\n  <System>\n"
                     "    <Oem><ACustomCfg SupportLanguage=\"3\"/></Oem>\n    <CurLanguage>1</CurLanguage>\n"
                     "  </System>\n</DevCap>\n");
    for (const char* device : {"/dev/mtd3", "/dev/mtd4", "/dev/mtd5"}) board_.Device(device, scenario::kDeviceSize, 0);
  }

  // (Public: the table's cases call them.)
 public:
  void PlantLink(const std::string& path, const std::string& target = kCanary) {
    ASSERT_EQ(board::HostCommand("ln -sfn " + target + " " + board_.HostPath(path)), 0);
  }
  void PlantForeignFile(const std::string& path, const std::string& content, mode_t mode) {
    board_.WriteFile(path, content, mode);
    ASSERT_EQ(board::HostCommand("chown " + std::string(kOtherUser) + " " + board_.HostPath(path) + " && chmod " +
                                 std::to_string(mode >> 6) + std::to_string((mode >> 3) & 7) +
                                 std::to_string(mode & 7) + " " + board_.HostPath(path)),
              0);
  }

  // The entry at path (not followed) belongs to root and no one else may write it,
  // or there is nothing there.
  ::testing::AssertionResult RootsOwnOrGone(const std::string& path) const {
    struct stat info {};
    if (::lstat(board_.HostPath(path).c_str(), &info) != 0) return ::testing::AssertionSuccess();
    if (S_ISLNK(info.st_mode)) return ::testing::AssertionFailure() << path << " is still a link";
    if (info.st_uid != 0) return ::testing::AssertionFailure() << path << " still belongs to uid " << info.st_uid;
    if ((info.st_mode & 022) != 0) return ::testing::AssertionFailure() << path << " is writable by others";
    return ::testing::AssertionSuccess();
  }

  board::Board& board() { return board_; }
};

// What each case plants and the run that would use it.
struct Planted {
  const char* name;
  std::function<void(UntrustedTmp&)> plant;
  std::vector<std::string> words;  // the update tool's words
  const char* mark;                // a planted program's mark, or null
  const char* owned;               // a path that must be root's own afterwards, or null
  const char* not_restored;        // a path the run must not have filled from the plant, or null
};

void PrintTo(const Planted& planted, std::ostream* out) {
  *out << planted.name;
}

const std::vector<std::string> kCheck = {"-local", scenario::kPackageDir, "all", "-check"};
const std::vector<std::string> kSecondPass = {"-local", scenario::kPackageDir, "uImage", "-w", "-loop"};

// One row per fixed name, each on a board of its own.
const Planted kPlanted[] = {
    {"relocated copy", [](UntrustedTmp& t) { t.PlantLink("/tmp/memupdate"); }, kCheck, nullptr, "/tmp/memupdate",
     nullptr},
    {"pid scratch file", [](UntrustedTmp& t) { t.PlantLink("/tmp/psResult"); }, kCheck, nullptr, nullptr, nullptr},
    {"language file", [](UntrustedTmp& t) { t.PlantLink("/tmp/cfginfo.txt"); }, kSecondPass, nullptr, nullptr, nullptr},
    {"packed resources", [](UntrustedTmp& t) { t.PlantLink("/tmp/res_compress.tar.gz"); }, kSecondPass, nullptr,
     "/tmp/res_compress.tar.gz", nullptr},
    {"boot logo", [](UntrustedTmp& t) { t.PlantLink("/tmp/bootlogo_non.gz"); }, kSecondPass, nullptr,
     "/tmp/bootlogo_non.gz", nullptr},
    {"customisation archive", [](UntrustedTmp& t) { t.PlantForeignFile("/tmp/custom.zip", "someone else's", 0666); },
     kSecondPass, nullptr, "/tmp/custom.zip", nullptr},
    {"time-zone copy",
     [](UntrustedTmp& t) { t.PlantLink("/tmp/.localtime_factory"); },
     {"-local", scenario::kPackageDir, "config", "-w", "-loop"},
     nullptr,
     nullptr,
     "/var/runtime/cfg/.localtime_factory"},
    {"kernel image of a debug load",
     [](UntrustedTmp& t) { t.PlantLink("/tmp/uImage"); },
     {"-tftp", "127.0.0.1", "uImage", "-w", "-d"},
     nullptr,
     "/tmp/uImage",
     nullptr},
    {"fetched package",
     [](UntrustedTmp& t) { t.PlantForeignFile("/tmp/Program.bin", "someone else's", 0666); },
     {"-tftp", "127.0.0.1", "all", "-check"},
     nullptr,
     "/tmp/Program.bin",
     nullptr},
    {"package tool of the positional path",
     [](UntrustedTmp& t) { t.PlantForeignFile("/tmp/busybox", MarkingProgram("/tmp/mark"), 0777); },
     {"-local", scenario::kPackageDir, "all", "-fix"},
     "/tmp/mark",
     "/tmp/busybox",
     nullptr},
    {"package tool of a second pass",
     [](UntrustedTmp& t) { t.PlantForeignFile("/tmp/busybox", MarkingProgram("/tmp/mark"), 0755); }, kSecondPass,
     "/tmp/mark", "/tmp/busybox", nullptr},
    {"update tool beside it",
     [](UntrustedTmp& t) {
       t.board().Remove("/tmp/busybox");
       t.PlantForeignFile("/tmp/update", MarkingProgram("/tmp/mark"), 0755);
     },
     kSecondPass, "/tmp/mark", nullptr, nullptr},
    {"reboot program",
     [](UntrustedTmp& t) { t.PlantForeignFile("/tmp/reboot", MarkingProgram("/tmp/mark"), 0755); },
     {"-local", "/mnt/no-image", "uImage", "-w", "-d"},
     "/tmp/mark",
     nullptr,
     nullptr},
};

class PlantedInTmp : public UntrustedTmp, public ::testing::WithParamInterface<Planted> {};

TEST_P(PlantedInTmp, IsNeitherWrittenThroughNorRunNorKept) {
  const Planted& c = GetParam();
  scenario::PackageSpec spec;
  spec.extra_args = {"--custom", OemArchive(board_.Folder())};
  spec.update_tool = "#!/bin/sh\necho relaunched >>/tmp/relaunched\n";
  board_.Package(scenario::kPackageDir, BuildPackage(spec));
  board_.ServeTftp("uImage", board::RandomBytes(30000, 4));
  board_.ServeTftp("Program.bin", board_.ReadFile(std::string(scenario::kPackageDir) + "/Program.bin").value_or(""));
  board::InstallPackageBusybox(board_);  // the second passes' flash tools
  c.plant(*this);
  board::RunResult run = Update(c.words);
  Show(run);
  EXPECT_TRUE(board_.ReadFile(kCanary) == kCanaryText) << "the canary was written through a link";
  if (c.mark != nullptr) {
    EXPECT_FALSE(board_.Exists(c.mark)) << board_.ReadFile(c.mark).value_or("");
  }
  if (c.owned != nullptr) {
    EXPECT_TRUE(RootsOwnOrGone(c.owned));
  }
  if (c.not_restored != nullptr) {
    EXPECT_FALSE(board_.Exists(c.not_restored));
  }
}

INSTANTIATE_TEST_SUITE_P(FixedNames, PlantedInTmp, ::testing::ValuesIn(kPlanted),
                         [](const ::testing::TestParamInfo<Planted>& info) {
                           std::string name;
                           for (char c : std::string(info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

// The OEM folder: removed by every group, then made again for the unpack. A user who
// puts a link at "/tmp/oem" in between (here a mkdir that plays that user, acting
// in the window and doing only what any user can: making an entry at a free name in
// "/tmp") must not get the archive unpacked through it.
TEST_F(UntrustedTmp, AnOemFolderPutBackAfterItsRemovalIsNotUnpackedInto) {
  scenario::PackageSpec spec;
  spec.extra_args = {"--custom", OemArchive(board_.Folder())};
  board_.Package(scenario::kPackageDir, BuildPackage(spec));
  board::InstallPackageBusybox(board_);
  board_.MakeDirectory("/etc/elsewhere");
  board_.Remove("/bin/mkdir");
  board_.WriteFile("/bin/mkdir",
                   "#!/bin/sh\n"
                   "if [ \"$1\" = -p ] && [ \"$2\" = /tmp/oem ] && [ ! -e /tmp/oem ]; then\n"
                   "  ln -s /etc/elsewhere /tmp/oem\n"
                   "fi\n"
                   "exec /bin/busybox mkdir \"$@\"\n",
                   0755);
  board::RunResult run = Local({"uImage", "-w", "-loop"});
  Show(run);
  EXPECT_FALSE(board_.Exists("/etc/elsewhere/cfginfo.txt")) << run.out;
  EXPECT_TRUE(RootsOwnOrGone("/tmp/oem"));
  // The archive was unpacked all the same, into the tool's own folder.
  EXPECT_THAT(board_.UpdateLog(), HasSubstr("CfgInfo"));
}

// The package's update tool runs as root: it is started only when the bytes
// unpacked are those the package check saw. Here the package file changes after
// its check (as a file of another user, or a stick that answers differently on a
// second read, would): an rm that runs between the check and the unpacking
// rewrites the tool's bytes inside the package.
TEST_F(UntrustedTmp, AToolWhoseBytesChangedAfterTheCheckIsNeverStarted) {
  scenario::PackageSpec spec;
  spec.update_tool = "#!/bin/sh\necho checked >>/tmp/ran\n";
  const std::string package = BuildPackage(spec);
  const std::size_t at = package.find("echo checked");
  ASSERT_NE(at, std::string::npos);
  board_.Package(scenario::kPackageDir, package);
  board_.Remove("/bin/rm");
  board_.WriteFile("/bin/rm",
                   "#!/bin/sh\n"
                   "if [ \"$2\" = /tmp/oem ]; then\n"
                   "  printf 'echo changed' | dd of=/mnt/pkg/Program.bin bs=1 seek=" +
                       std::to_string(at) +
                       " conv=notrunc 2>/dev/null\n"
                       "fi\n"
                       "exec /bin/busybox rm \"$@\"\n",
                   0755);
  board::RunResult run = Local({"all", "-w"});
  Show(run);
  EXPECT_NE(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("unpacked /tmp/busybox differs from the checked package, not started.\n"));
  EXPECT_FALSE(board_.Exists("/tmp/ran")) << board_.ReadFile("/tmp/ran").value_or("");
  EXPECT_THAT(run.out, Not(HasSubstr("Launch update cmd")));
}

// ---------------------------------------------------------------- fetched packages

// A check over HTTP leaves the package it fetched in "/tmp/Program.bin"; a later
// cloud update of another package must install the package it names.
TEST_F(UntrustedTmp, ACloudUpdateNeverInstallsAPackageThatAnotherRunLeft) {
  const std::string checked = BuildPackage({});
  scenario::PackageSpec newer;
  newer.inner = "TKSLV300R005B03";
  kernel_ = board::RandomBytes(100000, 21);
  const std::string named = BuildPackage(newer);
  board_.Http().Serve("old/Program.bin", checked).Serve("new/Program.bin", named);
  board::RunResult check = Update({"-mycloud", "http://127.0.0.1/old/Program.bin", "all", "-check"});
  ASSERT_EQ(check.status, 0) << check.out << check.err;
  ASSERT_TRUE(board_.ReadFile("/tmp/Program.bin") == checked);

  board::InstallPackageBusybox(board_);
  board::RunResult run = Update({"-mycloud", "http://127.0.0.1/new/Program.bin", "uImage", "-w", "-loop"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(board_.UpdateLog(), HasSubstr("read head:TKSLV300R005B03"));
  EXPECT_TRUE(board_.ReadFile("/dev/mtd4") == Written(kernel_));
  EXPECT_EQ(board_.HttpRequests().size(), 2U);
}

// ---------------------------------------------------------------- log lines

// Texts of the package reach the log: a line end or a terminal escape in them shows
// escaped, inside the one line that carries the text.
TEST_F(UntrustedTmp, PackageTextsWithLineEndsAndEscapesLogAsOneEscapedLine) {
  std::string package = BuildPackage({});
  // The head text (not under the CRC): its inner version gets a line end that would
  // start a forged log line, and a terminal escape that would clear the screen.
  const std::string forged = "\n2027-01-01 00:00:00[update.c 1]Update success\x1b[2J";
  const std::size_t end = package.find('\0');
  ASSERT_LT(end + forged.size(), 256U);
  package.replace(end, forged.size(), forged);
  board_.Package(scenario::kPackageDir, package);
  board::RunResult run = Local({"all", "-check"});
  Show(run);
  const std::string log = board_.UpdateLog();
  EXPECT_THAT(log, Not(HasSubstr("\x1b")));
  EXPECT_THAT(log, Not(HasSubstr("\n2027-01-01 00:00:00[update.c 1]")));
  EXPECT_THAT(log, HasSubstr("\\n2027-01-01 00:00:00[update.c 1]Update success\\x1b[2J"));
  // One log line carries the whole head text.
  const std::size_t at = log.find("]read head:");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(log.substr(at, log.find('\n', at) - at).find("Update success\\x1b[2J"), std::string::npos);
}

}  // namespace
