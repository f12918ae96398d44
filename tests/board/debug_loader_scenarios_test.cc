// The debug-mode component loader ("-d") end to end on the simulated board: image
// files fetched from the board's tftp and ftp servers into "/tmp" and written to
// their partition by the product executable.
//
// The loader writes whole files through the device's busybox ("/bin/busybox
// flash_eraseall", "/bin/busybox flashcp"); Debian's busybox has neither applet, so
// these scenarios wrap the board's busybox (tests/board/flash_standins.h): the two
// applets are recording stand-ins (an erase fills the device file with 0xff) and
// every other applet is busybox's own. The kernel write is the board's stand-in
// nandwrite, which moves the bytes into the device file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/flash_standins.h"
#include "board/host_util.h"

namespace {

using board::RandomBytes;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The product executable as installed on the board. Debug runs it with a request, and the Expect
// helpers then compare device contents, recorded calls and reset traces, so a scenario checks both
// what was written and what was left alone.
constexpr const char* kTool = "/usr/bin/update";
// In these scenarios uImage goes to mtd4 and the configuration erase to mtd3. mtd5 is there to
// show that a kernel load leaves the program partition alone.
constexpr const char* kKernelDevice = "/dev/mtd4";
constexpr const char* kProgramDevice = "/dev/mtd5";
constexpr const char* kConfigDevice = "/dev/mtd3";
constexpr const char* kKernelFile = "/tmp/uImage";
// 1048576 bytes. Images have to be no larger than this, or the subtraction in Written would wrap
// around.
constexpr std::size_t kDeviceSize = 1 << 20;

class DebugLoaderScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so no scenario goes on without
    // the two flash applets.
    ASSERT_TRUE(board::UseDeviceFlashApplets(board_));
    for (const char* device : {kConfigDevice, kKernelDevice, kProgramDevice}) {
      // Filled with 0x00 so that an erase, which leaves 0xff, can be told from a device that was
      // not touched.
      board_.Device(device, kDeviceSize, 0x00);
    }
    image_ = RandomBytes(200000, 7);
  }

  // Puts the executable in front and "-d" at the end, so the callers list just the words of the
  // request.
  board::RunResult Debug(std::vector<std::string> words) {
    std::vector<std::string> args{kTool};
    args.insert(args.end(), words.begin(), words.end());
    args.push_back("-d");
    return board_.Run(args);
  }

  // Selects the calls of one program in their order. The order between different programs is not
  // visible in the result.
  std::vector<std::string> Lines(const std::string& name) const {
    std::vector<std::string> lines;
    for (const board::Call& call : board_.Calls(name)) lines.push_back(call.Line());
    return lines;
  }
  // The device after an erase and a write of `image` from its start.
  static std::string Written(const std::string& image) {
    // For the 200000-byte image this adds 1048576 - 200000 = 848576 bytes of 0xff, so a missing
    // erase shows up in the tail.
    return image + std::string(kDeviceSize - image.size(), '\xff');
  }
  static std::string Untouched() { return std::string(kDeviceSize, '\0'); }

  // Comparing whole vectors demands exactly one erase and one write. The -l value is the image's
  // size in bytes, "-l 200000" for image_, and the source is /tmp/uImage however the file got
  // there.
  void ExpectKernelWritten(const std::string& image) const {
    EXPECT_EQ(board_.ReadFile(kKernelDevice), Written(image));
    EXPECT_EQ(Lines("busybox"), std::vector<std::string>{"/bin/busybox flash_eraseall /dev/mtd4"});
    EXPECT_EQ(Lines("nandwrite"), std::vector<std::string>{"/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l " +
                                                           std::to_string(image.size()) + " -m /tmp/uImage"});
    EXPECT_EQ(board_.ReadFile(kProgramDevice), Untouched());
    EXPECT_EQ(board_.ReadFile(kConfigDevice), Untouched());
  }
  void ExpectServicesStoppedOnce() const {
    // Exact lists again: a second stop of either service would fail the test as well as a missing
    // one.
    EXPECT_EQ(Lines("mt"), std::vector<std::string>{"/usr/bin/mt boardagent set smart stop"});
    EXPECT_EQ(Lines("pg_ctl"), std::vector<std::string>{"/usr/bin/pg_ctl stop -D /var/fs_disk/database -m fast"});
  }
  // The end of a failed load: the reboot shell line ran, no watch, no worker.
  void ExpectRebootLine(const board::RunResult& run) const {
    // Reset content "r" with a newline is the trace of the failure path; a successful load leaves
    // a bare "r", as ASuccessfulLoadWithoutWaitReboots expects. The requests that end here mostly
    // carry -w, so that word does not prevent the reboot after a failure.
    EXPECT_THAT(run.out, HasSubstr("load or update failed!\n"));
    EXPECT_EQ(Lines("reboot"), std::vector<std::string>{"/sbin/reboot"});
    EXPECT_EQ(board_.ResetHook(), "r\n");
    EXPECT_FALSE(board_.Exists("/tmp/update_rate.log"));
    EXPECT_THAT(run.out, Not(HasSubstr("Begin to start watch!")));
  }
  void ExpectStayedUp(const board::RunResult& run) const {
    // The traces of both reboot paths have to be absent: signals to init and the reset hook for a
    // successful load, the reboot program for a failed one.
    EXPECT_THAT(board_.InitSignals(), IsEmpty());
    EXPECT_EQ(board_.ResetHook(), "");
    EXPECT_THAT(Lines("reboot"), IsEmpty());
    EXPECT_THAT(run.out, Not(HasSubstr("Begin to start watch!")));
  }

  board::Board board_;
  std::string image_;
};

TEST_F(DebugLoaderScenario, AKernelByTftpIsFetchedIntoTmpAndWritten) {
  board_.ServeTftp("uImage", image_);
  board::RunResult run = Debug({"-tftp", "127.0.0.1", "uImage", "-w"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(board_.ReadFile(kKernelFile), image_);
  ExpectKernelWritten(image_);
  ExpectServicesStoppedOnce();
  const std::string log = board_.UpdateLog();
  EXPECT_THAT(log, HasSubstr("]loadinging....\n"));
  // The full command is matched, so the quoting of the file names and the address is part of the
  // expectation.
  EXPECT_THAT(log, HasSubstr("]loading cmd: tftp -g -r 'uImage' -l '/tmp/uImage' '127.0.0.1' -b 8192\n"));
  EXPECT_THAT(log, HasSubstr("]loading done!\n"));
  EXPECT_THAT(run.out, HasSubstr("/bin/busybox flash_eraseall /dev/mtd4\n"));
  EXPECT_THAT(run.out, HasSubstr("Write flash over.\n"));
  // Progress 5, 10 and 40 and nothing after it; -w leaves the board running.
  EXPECT_EQ(board_.ProgressFile(), "40");
  EXPECT_THAT(run.out, Not(HasSubstr("Update success. System reboot now...")));
  ExpectStayedUp(run);
}

TEST_F(DebugLoaderScenario, AKernelByFtpIsFetchedUnderThePathAndThePasswordIsNotLogged) {
  board_.ServeFtp("fw/uImage", image_).FtpAccount("admin", "s3cret pass");
  board::RunResult run = Debug({"-ftp", "127.0.0.1", "uImage", "-w", "-path", "fw", "-p", "s3cret pass"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(board_.ReadFile(kKernelFile), image_);
  ExpectKernelWritten(image_);
  const std::string log = board_.UpdateLog();
  EXPECT_THAT(log, HasSubstr("]loading cmd: ftpget -u 'admin' -p ****** -- '127.0.0.1' '/tmp/uImage' 'fw/uImage'\n"));
  EXPECT_THAT(log + run.out + run.err, Not(HasSubstr("s3cret")));
  ExpectStayedUp(run);
}

TEST_F(DebugLoaderScenario, ASuccessfulLoadWithoutWaitReboots) {
  board_.ServeTftp("uImage", image_);
  board::RunResult run = Debug({"-tftp", "127.0.0.1", "uImage"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  ExpectKernelWritten(image_);
  // Without -w a successful load ends in a reboot by the executable: three TERM signals to init
  // and then the reset hook, with no newline after the "r".
  EXPECT_THAT(run.out, HasSubstr("Update success. System reboot now..."));
  EXPECT_EQ(board_.TermSignalsToInit(), 3);
  EXPECT_EQ(board_.ResetHook(), "r");
}

TEST_F(DebugLoaderScenario, AFetchThatSucceedsOnTheThirdAttemptGoesOn) {
  board_.ServeTftp("uImage", image_);
  // Wraps tftp so that its first two calls fail and the third reaches the server, which gives the
  // three recorded calls.
  board::RecordApplet(board_, "/usr/bin/tftp", 2);
  const auto start = std::chrono::steady_clock::now();
  board::RunResult run = Debug({"-tftp", "127.0.0.1", "uImage", "-w"});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Lines("tftp").size(), 3U);
  ExpectKernelWritten(image_);
  // Two one-second pauses after the failed attempts, besides the service stop's four.
  EXPECT_GE(seconds, 6.0);
  // The lower bound is 2 + 4 = 6 seconds and holds on a slow machine, as pauses do not get
  // shorter. The upper one is wide, to catch a hang without depending on the load.
  EXPECT_LT(seconds, 30.0);
}

TEST_F(DebugLoaderScenario, ThreeFailedFetchesEndTheLoadAfterTheServicesStopped) {
  // The server runs but holds a different file, so an attempt ends with an error reply and not
  // with a timeout.
  board_.ServeTftp("other", "not the image");
  board::RunResult run = Debug({"-tftp", "127.0.0.1", "uImage", "-w"});
  EXPECT_EQ(run.Code(), -1) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("\nload image file failed! please try again!\nload or update failed!\n"));
  // The services are stopped before the fetch, so they are already down when it fails, while the
  // flash has not been touched.
  ExpectServicesStoppedOnce();
  EXPECT_THAT(Lines("busybox"), IsEmpty());
  EXPECT_THAT(Lines("nandwrite"), IsEmpty());
  EXPECT_EQ(board_.ReadFile(kKernelDevice), Untouched());
  // Three attempts, each an error from the server.
  EXPECT_EQ(board_.UpdateLog().find("loading done!"), std::string::npos);
  ExpectRebootLine(run);
}

TEST_F(DebugLoaderScenario, KernelAndProgramWriteOnlyTheKernel) {
  // program.img is really offered, so its absence from /tmp shows that it was not requested rather
  // than not found.
  board_.ServeTftp("uImage", image_).ServeTftp("program.img", RandomBytes(1000, 8));
  board::RunResult run = Debug({"-tftp", "127.0.0.1", "uImage", "program", "-w"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  ExpectKernelWritten(image_);
  EXPECT_FALSE(board_.Exists("/tmp/program.img"));
}

TEST_F(DebugLoaderScenario, KernelAndConfigurationFetchTheKernelAndNeverWriteAStaleOne) {
  // The kernel is the component written: it is fetched, whatever "/tmp/uImage"
  // held before, and the configuration bit beside it changes nothing.
  const std::string stale = RandomBytes(12345, 9);
  board_.ServeTftp("uImage", image_).WriteFile(kKernelFile, stale);
  board::RunResult run = Debug({"-tftp", "127.0.0.1", "uImage", "config", "-w"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(board_.ReadFile(kKernelFile), image_);
  ExpectKernelWritten(image_);
  EXPECT_THAT(board_.UpdateLog(), HasSubstr("loading cmd:"));
}

TEST_F(DebugLoaderScenario, TheConfigurationAloneIsOnlyErased) {
  board_.ServeTftp("config.img", "never fetched");
  board::RunResult run = Debug({"-tftp", "127.0.0.1", "config", "-w"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // An erase of mtd3 without a following write: the device ends up as 0xff throughout, and the
  // config.img on the server is not fetched.
  EXPECT_EQ(Lines("busybox"), std::vector<std::string>{"/bin/busybox flash_eraseall /dev/mtd3"});
  EXPECT_THAT(Lines("nandwrite"), IsEmpty());
  EXPECT_EQ(board_.ReadFile(kConfigDevice), std::string(kDeviceSize, '\xff'));
  EXPECT_EQ(board_.ReadFile(kKernelDevice), Untouched());
  EXPECT_FALSE(board_.Exists("/tmp/config.img"));
  ExpectServicesStoppedOnce();
  ExpectStayedUp(run);
}

TEST_F(DebugLoaderScenario, NoSupportedTypeFailsBeforeAnythingIsStoppedOrFetched) {
  board_.ServeTftp("uImage", image_);
  // No component word: the request holds only the first-pass bit.
  board::RunResult run = Debug({"-tftp", "127.0.0.1", "-w"});
  EXPECT_EQ(run.Code(), -1) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("not support this type, please check you param!\nload or update failed!\n"));
  // The type is checked before the services are stopped, unlike a failed fetch, which finds them
  // already down. The reboot line runs in both cases.
  EXPECT_THAT(Lines("mt"), IsEmpty());
  EXPECT_THAT(Lines("pg_ctl"), IsEmpty());
  EXPECT_FALSE(board_.Exists(kKernelFile));
  EXPECT_THAT(board_.UpdateLog(), Not(HasSubstr("loading cmd:")));
  ExpectRebootLine(run);
}

TEST_F(DebugLoaderScenario, AMissingLocalImageFailsBeforeAnyErase) {
  // Content of the full device size, so even a partial erase or write would change the comparison.
  const std::string kept = RandomBytes(kDeviceSize, 10);
  board_.WriteFile(kKernelDevice, kept);
  board::RunResult run = Debug({"-local", "/tmp", "uImage", "-w"});
  EXPECT_EQ(run.Code(), -1) << run.out << run.err;
  EXPECT_THAT(Lines("busybox"), IsEmpty());
  EXPECT_THAT(Lines("nandwrite"), IsEmpty());
  EXPECT_EQ(board_.ReadFile(kKernelDevice), kept);
  ExpectRebootLine(run);
}

TEST_F(DebugLoaderScenario, ALocalImageIsWrittenFromItsFolder) {
  board_.WriteFile(kKernelFile, image_);
  // The word after -local is a folder, to which the image name is added. Here it gives
  // /tmp/uImage, the same path a fetch writes to, so the common kernel check applies.
  board::RunResult run = Debug({"-local", "/tmp", "uImage", "-w"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  ExpectKernelWritten(image_);
  // A local request stops the services too.
  ExpectServicesStoppedOnce();
}

TEST_F(DebugLoaderScenario, AFailedWriteReturnsTheWritersResultAndRunsTheRebootLine) {
  board_.ServeTftp("uImage", image_);
  board_.Program("flash_eraseall").Status(3);
  board::RunResult run = Debug({"-tftp", "127.0.0.1", "uImage", "-w"});
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Erase flash failed.\nupdate uImage failed.\nload or update failed!\n"));
  EXPECT_THAT(Lines("nandwrite"), IsEmpty());
  EXPECT_EQ(board_.ReadFile(kKernelDevice), Untouched());
  ExpectRebootLine(run);
  // No step of the tool makes "/tmp/reboot": the reboot line does not run it.
  EXPECT_THAT(run.err, Not(HasSubstr("/tmp/reboot")));
}

// The debug mode writes images nothing checks: a board that holds the public key
// refuses it before any service is stopped, anything fetched or any partition erased.
TEST_F(DebugLoaderScenario, ABoardWithThePublicKeyRefusesADebugLoadBeforeAnythingHappens) {
  board_.PublicKey("N = C3A1F6B2D5E4F70819A2B3C4D5E6F708192A3B4C5D6E7F8091A2B3C4D5E6F7081\nE = 010001\n");
  board_.ServeTftp("uImage", image_);
  board_.WriteFile(kKernelDevice, std::string(kDeviceSize, '\x5a'));
  for (const std::vector<std::string>& words : {std::vector<std::string>{"-tftp", "127.0.0.1", "uImage", "-w"},
                                                std::vector<std::string>{"-local", "/mnt", "uImage", "-w"}}) {
    SCOPED_TRACE(words[0]);
    board_.WriteFile("/mnt/uImage", image_);
    board::RunResult run = Debug(words);
    EXPECT_EQ(run.Code(), -1) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("debug load refused: this board takes signed packages only (/.pub_key).\n"));
    for (const char* program : {"mt", "pg_ctl", "busybox", "nandwrite", "flash_eraseall", "flashcp"}) {
      EXPECT_THAT(Lines(program), IsEmpty()) << program;  // no service stop, no erase, no write
    }
    EXPECT_FALSE(board_.Exists(kKernelFile));
    EXPECT_THAT(board_.ServerLog("tftpd"), Not(HasSubstr("uImage")));
    EXPECT_EQ(board_.ReadFile(kKernelDevice), std::string(kDeviceSize, '\x5a'));
  }
}

}  // namespace
