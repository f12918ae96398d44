// The update pipeline end to end on the simulated board: the product executable on
// packages made by the package tool, local and fetched from the board's servers.
//
// Flash writes: on tier 1 the devices are plain files. The kernel and program writes
// of a second pass are "/tmp/busybox flash_eraseall" (the package's own tool, which
// refuses anything but an MTD device) and the board's stand-in nandwrite. The
// scenarios that write put a script at "/tmp/busybox" that handles flash_eraseall as a
// recording stand-in (erasing the device file to 0xff) and runs every other tool of
// the update executable (tests/board/flash_standins.h); the two-stage scenario carries
// that script as the package's update tool, so the first pass unpacks it itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/flash_standins.h"
#include "board/scenario_support.h"

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using scenario::Count;
using scenario::EntryOffset;
using scenario::HostCommand;
using scenario::kDeviceSize;
using scenario::kPackageDir;
using scenario::kRecordFile;
using scenario::kTool;
using scenario::PackageSpec;
using scenario::ReadHost;

constexpr const char* kFetched = "/tmp/Program.bin";

// The log line of the CRC check shows the same value twice when the check passed.
bool CrcChecked(const std::string& log) {
  const std::string marker = "Read head crc: ";
  std::size_t at = log.find(marker);
  if (at == std::string::npos) return false;
  std::size_t end = log.find('\n', at);
  std::istringstream line(log.substr(at + marker.size(), end - at - marker.size()));
  unsigned long head = 0, counted = 1;
  std::string words;
  line >> head;
  line.ignore(1);
  line >> words >> words >> words >> counted;  // "count file crc:"
  return head == counted;
}

// Runs `command` on the board with a terminal as its standard streams and types
// `answer` once the output shows `prompt`. The prompt is printed before the terminal
// is switched to raw mode, and switching discards what was typed until then, so an
// answer that is followed by no output at all was discarded: it is typed again.
// Every answer here ends with a carriage return, after which the tool always prints.
board::RunResult AnswerOnTerminal(const board::Board& board, const std::vector<std::string>& command,
                                  const std::string& prompt, const std::string& answer) {
  board::RunResult result;
  std::vector<std::string> args = {board::LauncherPath(), "--root", board.Folder() + "/root", "--timeout", "60", "--"};
  args.insert(args.end(), command.begin(), command.end());
  const board::TerminalChild child = board::StartOnTerminal(args);
  if (child.pid < 0) return result;
  const int master = child.master;

  int typed = 0;
  std::size_t seen_at_typing = 0;
  for (;;) {
    const bool prompted = result.out.find(prompt) != std::string::npos;
    if (prompted && (typed == 0 || (result.out.size() == seen_at_typing && typed < 10))) {
      if (write(master, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
      ++typed;
      seen_at_typing = result.out.size();
    }
    pollfd ready{master, POLLIN, 0};
    int polled = poll(&ready, 1, prompted ? 1000 : -1);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) continue;  // nothing after the answer: typed again above
    if (!board::ReadTerminal(master, &result.out)) break;
  }
  result.status = board::FinishOnTerminal(child);
  return result;
}

// The scenarios' board, packages and flash devices (board/scenario_support.h).
class PipelineScenario : public scenario::BoardScenario {
 protected:
  std::vector<std::string> CallLines(const std::string& name) const {
    std::vector<std::string> lines;
    for (const board::Call& call : board_.Calls(name)) lines.push_back(call.Line());
    return lines;
  }

  void ExpectNoReboot() const {
    EXPECT_THAT(board_.InitSignals(), IsEmpty());
    EXPECT_EQ(board_.ResetHook(), "");
  }
};

// ---------------------------------------------------------------- check-only runs

TEST_F(PipelineScenario, ACheckOfAValidPackageWithoutTheKeyChecksTheCrcOnly) {
  board_.Package(kPackageDir, BuildPackage({}));
  board::RunResult run = Local({"all", "-check"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Begin to start watch!\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("cp lib and tools.")));
  EXPECT_THAT(run.out, Not(HasSubstr("Update success")));
  EXPECT_THAT(run.out, Not(HasSubstr("load or update failed")));
  EXPECT_THAT(run.out, Not(HasSubstr("update all success!")));
  const std::string log = board_.UpdateLog();
  EXPECT_THAT(log, HasSubstr("]open file:/mnt/pkg/Program.bin\n"));
  EXPECT_TRUE(CrcChecked(log)) << log;
  EXPECT_THAT(log, Not(HasSubstr("Count sha256 over!")));
  // A finished check publishes nothing: no progress file, no service stop, no write.
  EXPECT_FALSE(board_.ProgressFile());
  EXPECT_FALSE(board_.DownloadStatusFile());
  EXPECT_THAT(board_.Calls(), IsEmpty());
  EXPECT_TRUE(board_.Exists("/mnt/pkg/Program.bin"));
  ExpectNoReboot();
}

TEST_F(PipelineScenario, ACheckWithTheKeyChecksTheSignature) {
  std::string pub_key;
  const std::string key = MakeKey("key", &pub_key);
  PackageSpec spec;
  spec.sign_key = key;
  board_.Package(kPackageDir, BuildPackage(spec)).PublicKey(pub_key);
  board::RunResult run = Local({"all", "-check"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string log = board_.UpdateLog();
  EXPECT_THAT(log, HasSubstr("]Count sha256 over!\n"));
  EXPECT_LT(log.find("Read head crc:"), log.find("Count sha256 over!"));
  // Log only.
  EXPECT_THAT(run.out, Not(HasSubstr("Count sha256 over!")));
  EXPECT_FALSE(board_.ProgressFile());
  ExpectNoReboot();
}

// A signed package whose data changed fails both checks; the CRC failure is the one
// reported, before anything about the signature, in a check and in a second pass
// (which, failed, reboots the board as every failed update does).
TEST_F(PipelineScenario, ACrcFailureComesBeforeAnythingAboutTheSignature) {
  std::string pub_key;
  PackageSpec spec;
  spec.sign_key = MakeKey("key", &pub_key);
  std::string package = BuildPackage(spec);
  package[package.size() - 1000] = static_cast<char>(package[package.size() - 1000] ^ 0x40);
  board_.Package(kPackageDir, package).PublicKey(pub_key);
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"all", "-check"}, std::vector<std::string>{"all", "-w", "-loop"}}) {
    SCOPED_TRACE(words.back());
    board::RunResult run = Local(words);
    EXPECT_EQ(run.Code(), -9) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("update check crc failed.\n"));
    EXPECT_THAT(run.out, Not(HasSubstr("digital signature")));
    const std::string log = board_.UpdateLog();
    EXPECT_THAT(log, HasSubstr("Read head crc: "));
    for (const char* line : {"start check sha256!", "DigSig", "Count 256", "Count sha256 over!"}) {
      EXPECT_THAT(log, Not(HasSubstr(line)));
    }
    EXPECT_THAT(run.out, Not(HasSubstr("update uImage......")));
    EXPECT_THAT(board_.Calls("nandwrite"), IsEmpty());
  }
}

enum class Key { kNone, kSigned, kUnsigned };  // "/.pub_key" on the board: none, the signer's, with an unsigned package

struct FailedCheck {
  const char* name;
  Key key;
  // Changes the package spec, the built package or the board before the run.
  std::function<void(PackageSpec&)> spec;
  std::function<void(std::string&)> bytes;
  std::function<void(board::Board&)> board;
  int code;
  std::vector<std::string> shown;  // in this order on the console
};
void PrintTo(const FailedCheck& c, std::ostream* out) {
  *out << c.name;
}

class FailedCheckScenario : public PipelineScenario, public ::testing::WithParamInterface<FailedCheck> {};

TEST_P(FailedCheckScenario, EndsWithItsCodeRemovesTheProgressFilesAndStaysUp) {
  const FailedCheck& c = GetParam();
  PackageSpec spec;
  std::string pub_key;
  if (c.key != Key::kNone) {
    const std::string key = MakeKey("key", &pub_key);
    if (c.key == Key::kSigned) spec.sign_key = key;
  }
  if (c.spec) c.spec(spec);
  std::string package = BuildPackage(spec);
  if (c.bytes) c.bytes(package);
  board_.Package(kPackageDir, package);
  if (!pub_key.empty()) board_.PublicKey(pub_key);
  if (c.board) c.board(board_);
  // Files of the run that a failed check clears away.
  board_.WriteFile("/tmp/update_rate.log", "20").WriteFile("/tmp/psResult", "1");

  board::RunResult run = Local({"all", "-check"});
  EXPECT_EQ(run.Code(), c.code) << run.out << run.err;
  EXPECT_EQ(run.status, c.code & 0xff);
  std::size_t at = 0;
  for (const std::string& line : c.shown) {
    std::size_t found = run.out.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << run.out;
    if (found != std::string::npos) at = found + line.size();
  }
  const std::string code = std::to_string(c.code);
  EXPECT_THAT(run.out, HasSubstr("err:" + code + "!\nload or update failed!err:" + code + "\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("Update failed. System reboot soon...")));
  EXPECT_FALSE(board_.Exists("/tmp/update_rate.log"));
  EXPECT_FALSE(board_.Exists("/tmp/psResult"));
  EXPECT_THAT(board_.Calls(), IsEmpty());
  ExpectNoReboot();
}

INSTANTIATE_TEST_SUITE_P(
    Checks, FailedCheckScenario,
    ::testing::Values(
        FailedCheck{"CrcDiffers",
                    Key::kNone,
                    nullptr,
                    [](std::string& p) { p[p.size() - 1000] = static_cast<char>(p[p.size() - 1000] ^ 0x40); },
                    nullptr,
                    -9,
                    {"update check crc failed.\n"}},
        // A byte of the table padding: outside the CRC, inside the signed digest.
        FailedCheck{"SignatureDiffers",
                    Key::kSigned,
                    nullptr,
                    [](std::string& p) { p[4000] = 1; },
                    nullptr,
                    -12,
                    {"update check digital signature failed.\n"}},
        FailedCheck{
            "ImageNotNewer",
            Key::kNone,
            [](PackageSpec& s) { s.pub = "B3229P31"; },
            nullptr,
            nullptr,
            -7,
            {"Local version bigger than or equal as update version, not need update!", "check update valid failed.\n"}},
        FailedCheck{"VersionFileMissing",
                    Key::kNone,
                    nullptr,
                    nullptr,
                    [](board::Board& b) { b.Remove("/program/.version"); },
                    -7,
                    {"check update valid failed.\n"}},
        FailedCheck{"BoardNotListed",
                    Key::kNone,
                    [](PackageSpec& s) {
                      s.boards = {"NVR-2", "NVR-10"};
                    },
                    nullptr,
                    nullptr,
                    -8,
                    {"Board type is not compatible.\n", "check update valid failed.\n"}},
        FailedCheck{
            "RefusedInnerVersionPair",
            Key::kNone,
            [](PackageSpec& s) { s.inner = "TKSLV300R006B70"; },
            nullptr,
            [](board::Board& b) { b.VersionFile("PUB:B3229P31\nINN:TKSLV300R006B13\n"); },
            -13,
            {"Local version is TKSLV300R006B13, but New version is TKSLV300R006B70\n", "check update valid failed.\n"}},
        // The board holds a key: an unsigned package's signature block opens to nothing.
        FailedCheck{"UnsignedWithTheKey",
                    Key::kUnsigned,
                    nullptr,
                    nullptr,
                    nullptr,
                    -1,
                    {"Decrypt sha256 data failed!\n", "Failed to get Image head.\n"}},
        FailedCheck{"PackageMissing",
                    Key::kNone,
                    nullptr,
                    nullptr,
                    [](board::Board& b) { b.Remove("/mnt/pkg/Program.bin"); },
                    -3,
                    {"Get version failed (error No such file or directory)\n", "Failed to get Image head.\n"}}),
    [](const ::testing::TestParamInfo<FailedCheck>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- fetched packages

TEST_F(PipelineScenario, ACheckOverTftpStopsNothingAndLeavesTheSystemAsItWas) {
  const std::string package = BuildPackage({});
  board_.ServeTftp("Program.bin", package);
  board_.WriteFile("/var/runtime/driver.ko", "module").WriteFile("/var/runtime/start.sh", "script");
  // The board's mounts before and after the check, in one run.
  board::RunResult run = board_.Shell(
      "cat /proc/mounts >/tmp/mounts.before; /usr/bin/update -tftp 127.0.0.1 all -check; status=$?; "
      "cat /proc/mounts >/tmp/mounts.after; exit $status");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(board_.ReadFile(kFetched), package);
  EXPECT_THAT(board_.UpdateLog(), HasSubstr("]open file:/tmp/Program.bin\n"));
  EXPECT_TRUE(CrcChecked(board_.UpdateLog())) << board_.UpdateLog();
  // No service stop (mt, pg_ctl), no copies, removals or mounts of the preparation.
  EXPECT_THAT(board_.Calls(), IsEmpty());
  EXPECT_THAT(run.out, Not(HasSubstr("cp lib and tools.")));
  EXPECT_FALSE(board_.Exists("/var/cmdtmp"));
  EXPECT_EQ(board_.ReadFile("/var/runtime/driver.ko"), "module");
  EXPECT_EQ(board_.ReadFile("/var/runtime/start.sh"), "script");
  const std::optional<std::string> before = board_.ReadFile("/tmp/mounts.before");
  ASSERT_TRUE(before);
  EXPECT_EQ(board_.ReadFile("/tmp/mounts.after"), before);
  ExpectNoReboot();
}

TEST_F(PipelineScenario, ACheckOverFtpFetchesThePackageFromTheServerPath) {
  const std::string package = BuildPackage({});
  board_.ServeFtp("fw/Program.bin", package).FtpAccount("admin", "plumb");
  board::RunResult run = Update({"-ftp", "127.0.0.1", "all", "-check", "-path", "fw"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(board_.ReadFile(kFetched), package);
  EXPECT_THAT(board_.UpdateLog(), HasSubstr("]open file:/tmp/Program.bin\n"));
  EXPECT_THAT(board_.Calls("mt"), IsEmpty());
  ExpectNoReboot();
}

TEST_F(PipelineScenario, ACheckOverHttpFetchesThePackageWithoutStoppingTheServices) {
  const std::string package = BuildPackage({});
  board_.Http().Serve("fw/Program.bin", package);
  board::RunResult run = Update({"-mycloud", "http://127.0.0.1/fw/Program.bin", "all", "-check"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(board_.ReadFile(kFetched), package);
  EXPECT_EQ(board_.DownloadStatusFile(), "Stat:0,DownladRate:100");
  EXPECT_EQ(board_.ProgressFile(), "50");
  EXPECT_EQ(board_.HttpRequests().size(), 1U);
  EXPECT_THAT(board_.Calls("mt"), IsEmpty());
  ExpectNoReboot();
}

TEST_F(PipelineScenario, ACloudCheckWithAPathReadsThePackageItDownloaded) {
  const std::string package = BuildPackage({});
  board_.Http().Serve("fw/Program.bin", package);
  // Another package in the folder that "-path" names: it is not the one downloaded.
  std::string other = package;
  other[5000] = static_cast<char>(other[5000] ^ 1);
  board_.Package("/var/pkg", other);
  board::RunResult run = Update({"-mycloud", "http://127.0.0.1/fw/Program.bin", "all", "-check", "-path", "/var/pkg"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(board_.UpdateLog(), HasSubstr("]open file:/tmp/Program.bin\n"));
  EXPECT_TRUE(CrcChecked(board_.UpdateLog())) << board_.UpdateLog();
  EXPECT_EQ(board_.ReadFile("/var/pkg/Program.bin"), other);
  ExpectNoReboot();
}

TEST_F(PipelineScenario, ACheckOverTftpOfACorruptPackageRemovesTheFetchedFile) {
  std::string package = BuildPackage({});
  package[5000] = static_cast<char>(package[5000] ^ 1);
  board_.ServeTftp("Program.bin", package);
  board::RunResult run = Update({"-tftp", "127.0.0.1", "all", "-check"});
  EXPECT_EQ(run.Code(), -9) << run.out;
  EXPECT_FALSE(board_.Exists(kFetched));
  EXPECT_FALSE(board_.ProgressFile());
  ExpectNoReboot();
}

// ---------------------------------------------------------------- environment preparation

// A check prepares nothing: the preparation is seen in second passes that write.
class PreparationScenario : public PipelineScenario {
 protected:
  void SetUp() override {
    PipelineScenario::SetUp();
    if (IsSkipped()) return;
    PrepareWrites();
    for (const char* applet : {"/bin/mkdir", "/bin/cp", "/bin/rm", "/bin/mount"}) board::RecordApplet(board_, applet);
    board_.WriteFile("/var/runtime/driver.ko", "module").WriteFile("/var/runtime/start.sh", "script");
    board_.WriteFile("/var/runtime/keep.txt", "kept");
    PackageSpec spec;
    spec.boot_loader = true;
    spec.config = true;
    board_.Package(kPackageDir, BuildPackage(spec));
    board_.Device("/dev/mboot", kDeviceSize, 0x00);
  }
  // The copies and mounts of the preparation, as the calls log shows them.
  std::vector<std::string> PreparationCalls() const {
    std::vector<std::string> lines;
    for (const board::Call& call : board_.Calls()) {
      const std::string line = call.Line();
      if (line.find("cmdtmp") != std::string::npos ||
          (line.find("/var/runtime/") != std::string::npos && line.find("/var/runtime/log/") == std::string::npos)) {
        lines.push_back(line);
      }
    }
    return lines;
  }
};

TEST_F(PreparationScenario, CopiesAndMountsTheToolsInOrder) {
  // The board lists /lib as the device does: the seventh column of "ls -l" is the
  // file name, so the loader the listing gives is the board's own.
  board::RunResult listing = board_.Shell("ls -l /lib | grep 'ld-' | grep -v '>' | awk '{print $7}'");
  ASSERT_EQ(listing.status, 0) << listing.err;
  const std::string loader = listing.out.substr(0, listing.out.find('\n'));
  ASSERT_EQ(loader, "ld-linux-x86-64.so.2");
  std::error_code ignored;
  std::filesystem::remove(board_.HostPath("/.board/calls.log"), ignored);

  board::RunResult run = Local({"all", "-w", "-loop"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("cp lib and tools.\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("Nothing to do.")));
  const std::vector<std::string> calls = PreparationCalls();
  ASSERT_EQ(calls.size(), 14U) << ::testing::PrintToString(calls);
  const std::string libc = calls[7].substr(std::string("/bin/cp /lib/").size(),
                                           calls[7].size() - std::string("/bin/cp /lib/ /var/cmdtmp").size());
  EXPECT_THAT(libc, ContainsRegex("^libc-[0-9.]+\\.so$"));
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "/bin/mkdir -p /var/cmdtmp",
                       "/bin/cp -rf /bin/busybox /var/cmdtmp/",
                       "/bin/cp -rf /usr/sbin/ /var/cmdtmp/",
                       "/bin/cp -rf /usr/bin/mmcwrite /var/cmdtmp/",
                       "/bin/rm -rf /var/runtime/driver.ko",
                       "/bin/rm -rf /var/runtime/start.sh",
                       "/bin/cp /lib/libcrypt.so.1 /var/cmdtmp",
                       "/bin/cp /lib/" + libc + " /var/cmdtmp",
                       "/bin/cp /lib/" + loader + " /var/cmdtmp",
                       "/bin/mount --bind /var/cmdtmp/" + libc + " /lib/" + libc,
                       "/bin/mount --bind /var/cmdtmp/libcrypt.so.1 /lib/libcrypt.so.1",
                       "/bin/mount --bind /var/cmdtmp/" + loader + " /lib/" + loader,
                       "/bin/mount --bind /var/cmdtmp/busybox /bin/busybox",
                       "/bin/mount /var/cmdtmp/sbin /usr/sbin",
                   }));
  // What the copies left.
  for (const char* path :
       {"/var/cmdtmp/busybox", "/var/cmdtmp/sbin/nandwrite", "/var/cmdtmp/mmcwrite", "/var/cmdtmp/libcrypt.so.1"}) {
    EXPECT_TRUE(board_.Exists(path)) << path;
  }
  EXPECT_TRUE(board_.Exists("/var/cmdtmp/" + libc));
  EXPECT_TRUE(board_.Exists("/var/cmdtmp/" + loader));
  EXPECT_FALSE(board_.Exists("/var/runtime/driver.ko"));
  EXPECT_FALSE(board_.Exists("/var/runtime/start.sh"));
  EXPECT_EQ(board_.ReadFile("/var/runtime/keep.txt"), "kept");
  // Every copy found its file: the commands' output file holds no error of them.
  EXPECT_THAT(board_.ReadFile("/var/log/update.log").value_or(""), Not(HasSubstr("can't stat")));
}

TEST_F(PreparationScenario, TheLoaderCopyIsBoundOverTheBoardsOwnAndProgramsStillRun) {
  // The run's mounts end with its board, so the shell that ran the second pass
  // shows them afterwards.
  board::RunResult run = board_.Shell(
      std::string("/usr/bin/update -local ") + kPackageDir +
      " all -w -loop >/dev/null 2>&1; "
      "grep -c ' /lib/ld-linux-x86-64.so.2 ' /proc/mounts; grep -c ' /lib ' /proc/mounts; /bin/true && echo runs");
  EXPECT_EQ(run.out, "1\n0\nruns\n") << run.err;
}

struct NothingToDo {
  const char* name;
  std::vector<std::string> words;
  std::string input;
};
void PrintTo(const NothingToDo& c, std::ostream* out) {
  *out << c.name;
}

class NothingToDoScenario : public PreparationScenario, public ::testing::WithParamInterface<NothingToDo> {};

TEST_P(NothingToDoScenario, SkipsTheCopies) {
  board::RunResult run = Local(GetParam().words, GetParam().input);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Nothing to do.\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("cp lib and tools.")));
  // (A configuration write empties /var/runtime itself: only the copies and mounts
  // of the preparation are looked for.)
  for (const std::string& line : PreparationCalls()) EXPECT_THAT(line, Not(HasSubstr("cmdtmp")));
  EXPECT_FALSE(board_.Exists("/var/cmdtmp"));
  // The package is still read and applied (a configuration write takes the log with
  // /var/runtime).
  EXPECT_THAT(run.out, HasSubstr("success!\n"));
}

INSTANTIATE_TEST_SUITE_P(Rule, NothingToDoScenario,
                         ::testing::Values(NothingToDo{"Configuration", {"config", "-w", "-loop"}, ""},
                                           NothingToDo{"ConfigurationWithOthers", {"all", "config", "-w", "-loop"}, ""},
                                           // The second pass of a boot loader update asks first.
                                           NothingToDo{"BootLoaderSecondPass", {"u-boot", "-loop", "-w"}, "y\r"}),
                         [](const ::testing::TestParamInfo<NothingToDo>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(PreparationScenario, ABootLoaderFirstPassCopies) {
  board::RunResult run = Local({"u-boot", "-w"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("cp lib and tools.\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("please confirm")));
  EXPECT_TRUE(board_.Exists("/var/cmdtmp/busybox"));
}

TEST_F(PipelineScenario, ALoaderLineWithOnlyItsEndFailsThePreparationWithoutAnyMount) {
  // A listing whose first line with "ld-" has no seventh column: the pipe gives a
  // line that holds only its line end.
  board::RecordApplet(board_, "/bin/mount");
  board_.Remove("/bin/ls");
  board_.WriteFile("/bin/ls", "#!/bin/sh\necho 'lrwxrwxrwx root ld-'\n", 0755);
  board_.Package(kPackageDir, BuildPackage({}));
  board::RunResult run = Local({"all", "-w", "-loop"});
  EXPECT_EQ(run.Code(), -5) << run.out << run.err;
  EXPECT_THAT(board_.UpdateLog(), HasSubstr("]Falied to read LD lib source\n"));
  // Nothing was copied or written, and nothing was mounted over /lib.
  EXPECT_FALSE(board_.Exists("/var/cmdtmp"));
  EXPECT_THAT(board_.Calls("mount"), IsEmpty());
  EXPECT_THAT(board_.Calls("nandwrite"), IsEmpty());
  EXPECT_EQ(board_.TermSignalsToInit(), 3);  // a failed update reboots
}

TEST_F(PipelineScenario, NoLoaderInTheLibraryFolderFailsThePreparation) {
  // The loader stays reachable for the programs, but under a name without "ld-" and
  // behind a link, which the listing filters out.
  board_.WriteFile("/lib/loader.so.2", ReadHost(board_.HostPath("/lib/ld-linux-x86-64.so.2")), 0755);
  board_.Remove("/lib/ld-linux-x86-64.so.2");
  ASSERT_EQ(HostCommand("ln -s loader.so.2 " + board_.HostPath("/lib/ld-linux-x86-64.so.2")), 0);
  board_.Package(kPackageDir, BuildPackage({}));
  board::RunResult run = Local({"all", "-w", "-loop"});
  EXPECT_EQ(run.Code(), -5) << run.out << run.err;
  // (The worker's lines and the watch's first line come in either order.)
  EXPECT_THAT(run.out,
              ContainsRegex("cp lib and tools.\n(Begin to start watch!\n)?err:-5!\nUpdate failed. System reboot soon"));
  EXPECT_THAT(board_.UpdateLog(), HasSubstr("]Falied to read LD lib source\n"));
  // Log only, and nothing was copied or read.
  EXPECT_THAT(run.out, Not(HasSubstr("Falied")));
  EXPECT_FALSE(board_.Exists("/var/cmdtmp"));
  EXPECT_THAT(board_.UpdateLog(), Not(HasSubstr("open file:")));
  // A failed update reboots, "-w" or not.
  EXPECT_EQ(board_.TermSignalsToInit(), 3);
}

// ---------------------------------------------------------------- second passes that write

class WritingScenario : public PipelineScenario {
 protected:
  void SetUp() override {
    PipelineScenario::SetUp();
    if (IsSkipped()) return;
    PrepareWrites();
  }
  std::string Record(const std::string& previous, const std::string& upgraded, int day) const {
    return "Previous Verion: " + previous + "\nUpgraded Verion: " + upgraded + "\nMon Jan " + std::to_string(day) +
           " 10:00:00 UTC 2024\n";
  }
  std::string Records(int count) const {
    std::string text;
    for (int i = 1; i <= count; ++i) text += Record("OLD" + std::to_string(i), "NEW" + std::to_string(i), i);
    return text;
  }
};

TEST_F(WritingScenario, ASecondPassFullUpdateWritesKernelAndProgramAndTheRecord) {
  std::string pub_key;
  PackageSpec spec;
  spec.sign_key = MakeKey("key", &pub_key);
  const std::string package = BuildPackage(spec);
  board_.Package(kPackageDir, package).PublicKey(pub_key);
  board_.Program("mt").Output("[services stopped]\n");
  board::RunResult run = Local({"all", "-w", "-loop"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(board_.ReadFile("/dev/mtd4"), Written(kernel_));
  EXPECT_EQ(board_.ReadFile("/dev/mtd5"), Written(program_));
  EXPECT_EQ(board_.ReadFile("/dev/mtd3"), std::string(kDeviceSize, '\0'));
  const std::string kernel_at = std::to_string(EntryOffset(package, 3));
  const std::string program_at = std::to_string(EntryOffset(package, 4));
  EXPECT_EQ(FlashToolLines(),
            (std::vector<std::string>{
                "/tmp/busybox flash_eraseall /dev/mtd4",
                "/usr/sbin/nandwrite -p /dev/mtd4 -g " + kernel_at + " -l 100000 -m /mnt/pkg/Program.bin",
                "/tmp/busybox flash_eraseall /dev/mtd5",
                "/usr/sbin/nandwrite -p /dev/mtd5 -g " + program_at + " -l 300000 -m /mnt/pkg/Program.bin",
            }));
  // The group verified the package before it wrote.
  const std::string log = board_.UpdateLog();
  EXPECT_LT(log.find("Count sha256 over!"), log.find("update uImage......"));
  // A local update stops the services once, just before the application.
  EXPECT_EQ(board_.Calls("mt").size(), 1U);
  EXPECT_EQ(board_.Calls("pg_ctl").size(), 1U);
  const std::size_t stopped = run.out.find("[services stopped]");
  EXPECT_LT(run.out.find("Image version B3229P40"), stopped);
  EXPECT_LT(stopped, run.out.find("update uImage......"));
  // The end: summary, no reboot with -w, the record of the full update.
  EXPECT_THAT(run.out, HasSubstr("done!\nupdate all success!\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("Update success. System reboot now...")));
  EXPECT_EQ(board_.ProgressFile(), "100");
  ExpectNoReboot();
  const std::string record = board_.ReadFile(kRecordFile).value_or("");
  EXPECT_THAT(record, ContainsRegex("^Previous Verion: TKSLV300R005B01\nUpgraded Verion: TKSLV300R005B02\n"
                                    "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [A-Z]+ "
                                    "[0-9]{4}\n$"))
      << record;
}

struct RecordCase {
  const char* name;
  int before;  // records in the file before the update, -1: no file
  int first_kept;
  int after;
};
void PrintTo(const RecordCase& c, std::ostream* out) {
  *out << c.name;
}

class RecordScenario : public WritingScenario, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordScenario, KeepsTheLastTenRecords) {
  const RecordCase& c = GetParam();
  if (c.before >= 0) board_.WriteFile(kRecordFile, Records(c.before));
  board_.Package(kPackageDir, BuildPackage({}));
  board::RunResult run = Local({"all", "-w", "-loop"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string text = board_.ReadFile(kRecordFile).value_or("");
  EXPECT_EQ(Count(text, "Previous"), static_cast<std::size_t>(c.after)) << text;
  std::string kept;
  for (int i = c.first_kept; c.before > 0 && i <= c.before; ++i) {
    kept += Record("OLD" + std::to_string(i), "NEW" + std::to_string(i), i);
  }
  EXPECT_THAT(text, StartsWith(kept + "Previous Verion: TKSLV300R005B01\nUpgraded Verion: TKSLV300R005B02\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3 * c.after);
}

INSTANTIATE_TEST_SUITE_P(Records, RecordScenario,
                         ::testing::Values(RecordCase{"TwelveAreCutToNine", 12, 4, 10},
                                           RecordCase{"TenAreCutToNine", 10, 2, 10},
                                           RecordCase{"NineAreKept", 9, 1, 10},
                                           RecordCase{"AMissingFileIsCreated", -1, 1, 1}),
                         [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

TEST_F(WritingScenario, KernelAndProgramAloneReportBothAndWriteNoRecord) {
  board_.Package(kPackageDir, BuildPackage({}));
  board::RunResult run = Local({"uImage", "program", "-w", "-loop"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("done!\nupdate uImage success!\nupdate program success!\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("update all success!")));
  // Two groups, each verifying the package and writing its component.
  EXPECT_EQ(board_.ReadFile("/dev/mtd4"), Written(kernel_));
  EXPECT_EQ(board_.ReadFile("/dev/mtd5"), Written(program_));
  EXPECT_FALSE(board_.Exists(kRecordFile));
  ExpectNoReboot();
}

TEST_F(WritingScenario, TheTvConfigurationWordAddsNothingOnThisBoard) {
  // The board does not support 0x800: the word adds nothing, no update runs and no
  // summary line is printed.
  board_.Package(kPackageDir, BuildPackage({}));
  board::RunResult run = Local({"tvconfig", "-w", "-loop"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, StartsWith("Update v2.01\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("success!")));
  EXPECT_THAT(FlashToolLines(), IsEmpty());
}

TEST_F(WritingScenario, AFailedUpdateReportsNoSummaryAndReboots) {
  board_.Package(kPackageDir, BuildPackage({}));
  board_.Program("flash_eraseall").Status(3);
  board::RunResult run = Local({"uImage", "-w", "-loop"});
  EXPECT_EQ(run.Code(), 3) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Erase flash failed.\n"));
  EXPECT_THAT(run.out, HasSubstr("Update failed. System reboot soon...\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("success!")));
  EXPECT_EQ(board_.ReadFile("/dev/mtd4"), std::string(kDeviceSize, '\0'));
  EXPECT_THAT(board_.Calls("nandwrite"), IsEmpty());
  EXPECT_FALSE(board_.Exists(kRecordFile));
  EXPECT_EQ(board_.TermSignalsToInit(), 3);
  EXPECT_EQ(board_.ResetHook(), "r");
}

TEST_F(WritingScenario, ATftpUpdateStopsTheServicesOnceBeforeTheFetch) {
  const std::string package = BuildPackage({});
  board_.ServeTftp("Program.bin", package);
  board_.Program("mt").Output("[services stopped]\n");
  board::RunResult run = Update({"-tftp", "127.0.0.1", "all", "-w", "-loop"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(board_.Calls("mt").size(), 1U);
  EXPECT_EQ(board_.Calls("pg_ctl").size(), 1U);
  EXPECT_LT(run.out.find("[services stopped]"), run.out.find("loading Program.bin...."));
  EXPECT_EQ(board_.ReadFile("/dev/mtd4"), Written(kernel_));
  EXPECT_EQ(board_.ReadFile("/dev/mtd5"), Written(program_));
  // The fetched package is removed at the end of a successful update.
  EXPECT_FALSE(board_.Exists(kFetched));
  EXPECT_THAT(board_.ReadFile(kRecordFile).value_or(""), StartsWith("Previous Verion: TKSLV300R005B01\n"));
}

TEST_F(WritingScenario, AFirstPassRelaunchesThePackagesToolWhichWrites) {
  // The whole road: the first pass verifies, unpacks the package's update tool to
  // "/tmp/busybox" and relaunches it with "-loop"; the second pass writes and records.
  // The first pass is started under another name: this board's pidof also matches the
  // base name of a process's argv[0], so a first pass called ".../update" would count
  // as a second "update" for the relaunched stage.
  board_.Remove("/tmp/busybox");
  PackageSpec spec;
  spec.update_tool = board::PackageBusybox();
  const std::string package = BuildPackage(spec);
  board_.Package(kPackageDir, package);
  board::RunResult run = board_.Shell("exec -a nvr-update /usr/bin/update -local /mnt/pkg all -w");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Launch update cmd (chmod +x /tmp/busybox;/tmp/busybox update -local '/tmp' 'all' "
                                 "'-w' -loop)\n"));
  EXPECT_EQ(board_.ReadFile("/tmp/busybox"), board::PackageBusybox());
  EXPECT_EQ(board_.ReadFile("/dev/mtd4"), Written(kernel_));
  EXPECT_EQ(board_.ReadFile("/dev/mtd5"), Written(program_));
  // The second pass wrote the record and its summary; the first pass neither.
  EXPECT_EQ(Count(board_.ReadFile(kRecordFile).value_or(""), "Previous"), 1U);
  EXPECT_EQ(Count(run.out, "update all success!"), 1U);
  EXPECT_EQ(board_.Calls("mt").size(), 2U);  // once in each process
  // The package is back under its name in the update folder; the link is gone.
  EXPECT_EQ(board_.ReadFile("/mnt/pkg/Program.bin"), package);
  EXPECT_FALSE(board_.Exists("/tmp/lnAll.bin"));
  ExpectNoReboot();
}

TEST_F(WritingScenario, AFirstPassCopiesAPackageInAFolderNamedLikeAnOptionPastPlantedLinks) {
  // The package lies on a disk, not in RAM, so the first pass copies it to
  // "/tmp/Program.bin"; its relative path begins with "-", which cp must take as a
  // file. Links planted where the first pass unpacks the tool and copies the
  // package are replaced, not written through.
  board_.Remove("/tmp/busybox");
  board_.WriteFile("/etc/tool-target", "kept").WriteFile("/etc/package-target", "kept");
  ASSERT_EQ(HostCommand("ln -s /etc/tool-target " + board_.HostPath("/tmp/busybox")), 0);
  ASSERT_EQ(HostCommand("ln -s /etc/package-target " + board_.HostPath(kFetched)), 0);
  PackageSpec spec;
  spec.update_tool = board::PackageBusybox();
  const std::string package = BuildPackage(spec);
  board_.Package("/-rf", package);
  board::RunResult run = board_.Shell("cd / && exec -a nvr-update /usr/bin/update -local -rf all -w");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("update relocate -rf/Program.bin -> /tmp/Program.bin\n"));
  EXPECT_EQ(board_.ReadFile("/dev/mtd4"), Written(kernel_));
  EXPECT_EQ(board_.ReadFile("/dev/mtd5"), Written(program_));
  EXPECT_TRUE(board_.ReadFile("/-rf/Program.bin") == package);
  EXPECT_EQ(board_.ReadFile("/etc/tool-target"), "kept");
  EXPECT_EQ(board_.ReadFile("/etc/package-target"), "kept");
  EXPECT_EQ(board_.ReadFile("/tmp/busybox"), board::PackageBusybox());
  ExpectNoReboot();
}

// ---------------------------------------------------------------- the boot loader prompt

struct PromptCase {
  const char* name;
  std::string typed;
  bool accepted;
};
void PrintTo(const PromptCase& c, std::ostream* out) {
  *out << c.name;
}

class PromptScenario : public PipelineScenario, public ::testing::WithParamInterface<PromptCase> {
 protected:
  void SetUp() override {
    PipelineScenario::SetUp();
    if (IsSkipped()) return;
    board_.Package(kPackageDir, BuildPackage({}));
  }
};

TEST_P(PromptScenario, OnATerminal) {
  const PromptCase& c = GetParam();
  board::RunResult run = AnswerOnTerminal(board_, {kTool, "-local", kPackageDir, "u-boot", "-loop", "-check"},
                                          "please confirm (y/n):", c.typed);
  EXPECT_THAT(run.out, HasSubstr("warning: it will be a risk to update u-boot!\r\nplease make sure the device will "
                                 "not be powered off or rebooted while updating!\r\nplease confirm (y/n):"));
  if (c.accepted) {
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(run.out, Not(HasSubstr("user quit")));
    EXPECT_TRUE(CrcChecked(board_.UpdateLog())) << board_.UpdateLog();
  } else {
    EXPECT_EQ(run.Code(), -1) << run.out;
    EXPECT_THAT(run.out, HasSubstr("\r\nuser quit updating u-boot.bin!\n"));
    EXPECT_THAT(run.out, HasSubstr("load or update failed!err:-1\n"));
    EXPECT_THAT(board_.UpdateLog(), Not(HasSubstr("Read head crc:")));
  }
  // The terminal is left as it was found: the attributes were set and restored.
  EXPECT_THAT(board_.UpdateLog(), Not(HasSubstr("Set Attributes")));
  ExpectNoReboot();
}

INSTANTIATE_TEST_SUITE_P(Answers, PromptScenario,
                         ::testing::Values(PromptCase{"y", "y\r", true}, PromptCase{"yes", "yes\r", true},
                                           PromptCase{"UpperY", "Y\r", false}, PromptCase{"n", "n\r", false},
                                           PromptCase{"Empty", "\r", false},
                                           PromptCase{"Long", std::string(600, 'y') + "\r", false},
                                           PromptCase{"ArrowKeysLeaveNoTrace", "y\x1b[A\x1b[D\r", true},
                                           PromptCase{"BackspaceEdits", "n\by\r", true},
                                           PromptCase{"BackspaceAtTheStart", "\b\by\r", true},
                                           PromptCase{"BackspaceRemovesTheYes", "yes\b\b\b\r", false},
                                           PromptCase{"LineFeedIsNotAnEnd", "y\n\r", true}),
                         [](const ::testing::TestParamInfo<PromptCase>& info) { return std::string(info.param.name); });

TEST_F(PipelineScenario, ThePromptEchoesTheAnswerAndItsEditing) {
  board_.Package(kPackageDir, BuildPackage({}));
  board::RunResult run = AnswerOnTerminal(board_, {kTool, "-local", kPackageDir, "u-boot", "-loop", "-check"},
                                          "please confirm (y/n):", "nx\b\by\x1b[B\r");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("please confirm (y/n):nx\b \b\b \by"));
}

TEST_F(PipelineScenario, TheEndOfInputDeclines) {
  board_.Package(kPackageDir, BuildPackage({}));
  for (const char* input : {"", "y", "yes"}) {
    board::RunResult run = Local({"u-boot", "-loop", "-check"}, input);
    EXPECT_EQ(run.Code(), -1) << input << "\n" << run.out;
    EXPECT_THAT(run.out, HasSubstr("user quit updating u-boot.bin!")) << input;
  }
}

TEST_F(PipelineScenario, AFirstPassBootLoaderUpdateDoesNotAsk) {
  board_.Package(kPackageDir, BuildPackage({}));
  board::RunResult run = Local({"u-boot", "-check"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, Not(HasSubstr("please confirm")));
}

}  // namespace
