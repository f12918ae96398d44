/*
 * Runs DebugLoadComponent for one request at a time and checks which commands it would have
 * issued, and in which order: stopping the services, removing an old image, fetching, erasing,
 * writing. The fakes of the base class are the shared state: system_calls holds the plain calls
 * that stop the services, shell_commands the fetches among other shell lines, argv_commands the
 * flash tools. A test scripts exit codes before it calls Load and reads the records afterwards.
 * The records grow from call to call, so a test that loads more than once clears the ones it looks
 * at.
 */
#include "pipeline/debug_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "frame/device_profile.h"
#include "frame/run_state.h"
#include "frame/shell_quote.h"
#include "frame/update_types.h"
#include "support/fake_platform_test.h"
#include "support/scratch_dir.h"

namespace pipeline {
namespace {

using Words = std::vector<std::string>;

// Drives the loader against recording fakes. Images come from a private folder
// (the local kind); nothing real is fetched, stopped or written.
class DebugLoaderTest : public testing_support::FakePlatformTest {
 protected:
  // The run state outlives a single test, so the prepared flag and the download figures are put
  // back here. The profile settles the partitions the tests expect, such as /dev/mtd4 for the
  // kernel.
  void SetUp() override {
    ASSERT_EQ(frame::SelectDeviceProfile(9, 23), 0);
    frame::TheRunState().environment_prepared = 0;
    frame::TheRunState().download = frame::DownloadStats{};
  }

  // The password holds a single quote, so a fetch command that only wrapped it in quotes would
  // come out wrong.
  frame::UpdateRequest Request(uint16_t type, uint16_t trans) {
    frame::UpdateRequest request;
    request.UpdateType = type;
    request.TransType = trans;
    frame::CopyBounded(request.RemoteAddr, "127.0.0.1");
    frame::CopyBounded(request.UserName, "op");
    frame::CopyBounded(request.Password, "s'cret");
    return request;
  }

  // Takes the request by value, so whatever the loader does through the pointer stays out of the
  // caller's copy. The console text is replaced at each call, not appended.
  int Load(frame::UpdateRequest request, std::string* console) {
    ::testing::internal::CaptureStdout();
    int result = DebugLoadComponent(&request);
    *console = ::testing::internal::GetCapturedStdout();
    return result;
  }

  // Leaves out pipe reads and the clearing of files under /tmp, so that a test sees the fetch
  // commands alone and can count attempts.
  std::vector<std::string> Shell() const {
    std::vector<std::string> shell;
    for (const std::string& c : processes_.shell_commands) {
      if (c.rfind("pipe:", 0) != 0 && c.rfind("rm -rf /tmp/", 0) != 0) shell.push_back(c);
    }
    return shell;
  }

  testing_support::ScratchDir images_;  // the local directory of the images
  // Initialised from images_, which therefore has to be declared first; the same order holds for
  // scratch_ and progress_.
  const std::string dir_ = images_.path();
  testing_support::ScratchDir scratch_;
  testing_support::ScopedProgressFiles progress_{scratch_};
};

// The type is judged before the services are stopped, so a mistyped request leaves the board
// running as it was.
TEST_F(DebugLoaderTest, UnsupportedTypeStopsNothing) {
  std::string console;
  EXPECT_EQ(Load(Request(0x40, frame::kTransTftp), &console), -1);
  EXPECT_EQ(console, "not support this type, please check you param!\n");
  EXPECT_TRUE(processes_.system_calls.empty());
  EXPECT_TRUE(processes_.shell_commands.empty());
}

TEST_F(DebugLoaderTest, LocalKernelIsWrittenFromTheLocalDirectory) {
  std::ofstream(dir_ + "/uImage") << std::string(5000, 'k');
  frame::UpdateRequest request = Request(frame::kTypeKernel | frame::kTypeProgram, frame::kTransLocal);
  // With this flag set, LocalPath names the folder and the loader adds the image's own name,
  // giving dir_ + "/uImage".
  request.PathFlag = 1;
  frame::CopyBounded(request.LocalPath, dir_.c_str());
  std::string console;
  EXPECT_EQ(Load(request, &console), 0);
  // Only the kernel is written: the first bit of the table wins.
  EXPECT_EQ(processes_.argv_commands, (std::vector<Words>{{"/bin/busybox", "flash_eraseall", "/dev/mtd4"},
                                                          {"/usr/sbin/nandwrite", "-p", "/dev/mtd4", "-g", "0", "-l",
                                                           "5000", "-m", dir_ + "/uImage"}}));
  EXPECT_EQ(processes_.system_calls.size(), 3u);  // the services were stopped once
  EXPECT_TRUE(Shell().empty());                   // nothing fetched
  EXPECT_NE(console.find("Write flash over.\n"), std::string::npos);
}

// The folder exists but holds no image. Erasing first would leave an empty partition with nothing
// to put in it.
TEST_F(DebugLoaderTest, AMissingImageFailsBeforeAnyErase) {
  frame::UpdateRequest request = Request(frame::kTypeKernel, frame::kTransLocal);
  request.PathFlag = 1;
  frame::CopyBounded(request.LocalPath, dir_.c_str());
  std::string console;
  EXPECT_EQ(Load(request, &console), -1);
  EXPECT_TRUE(processes_.argv_commands.empty());
  EXPECT_NE(console.find("image file " + dir_ + "/uImage is missing or unreadable, nothing written.\n"),
            std::string::npos);
}

TEST_F(DebugLoaderTest, FetchCommandsQuoteEveryValueAndMaskThePassword) {
  frame::UpdateRequest ftp = Request(frame::kTypeKernel, frame::kTransFtp);
  ftp.PathFlag = 1;
  frame::CopyBounded(ftp.LocalPath, "fw dir");
  // Inside single quotes a quote cannot be escaped, so it is closed, written as \' and opened
  // again: s'cret becomes 's'\''cret'. The -- keeps an address that begins with a dash from being
  // read as an option.
  const std::string command = "ftpget -u 'op' -p 's'\\''cret' -- '127.0.0.1' '/tmp/uImage' 'fw dir/uImage'";
  // Exit codes in the order of the attempts: two failures, then a success, hence three equal
  // commands and a pause after each failure.
  processes_.shell_exit[command] = {1, 1, 0};
  std::string console;
  Load(ftp, &console);  // the fetched file is not on this machine: refused before writing
  EXPECT_EQ(Shell(), (std::vector<std::string>{command, command, command}));
  EXPECT_EQ(clock_.sleeps, (std::vector<unsigned>{3000, 1000, 1000, 1000}));  // services, then two pauses
  EXPECT_TRUE(processes_.argv_commands.empty());

  // Without this, Shell()[0] below would still be the first ftpget.
  processes_.shell_commands.clear();
  frame::UpdateRequest tftp = Request(frame::kTypeProgram, frame::kTransTftp);
  Load(tftp, &console);
  EXPECT_EQ(Shell()[0], "tftp -g -r 'program.img' -l '/tmp/program.img' '127.0.0.1' -b 8192");
}

TEST_F(DebugLoaderTest, ThreeFailedFetchesEndTheLoad) {
  const std::string command = "tftp -g -r 'uImage' -l '/tmp/uImage' '127.0.0.1' -b 8192";
  // The one code listed serves each attempt, so all three fail and the load gives up.
  processes_.shell_exit[command] = {1};
  std::string console;
  EXPECT_EQ(Load(Request(frame::kTypeKernel, frame::kTransTftp), &console), -1);
  EXPECT_EQ(Shell().size(), 3u);
  EXPECT_NE(console.find("load image file failed! please try again!\n"), std::string::npos);
  EXPECT_EQ(processes_.system_calls.size(), 3u);  // services already stopped
}

// For the configuration the erase is the whole job: no image is looked for and no write follows.
TEST_F(DebugLoaderTest, ConfigurationFetchesNothingAndErasesItsPartition) {
  std::string console;
  EXPECT_EQ(Load(Request(frame::kTypeConfig, frame::kTransTftp), &console), 0);
  EXPECT_TRUE(Shell().empty());
  EXPECT_EQ(processes_.argv_commands, (std::vector<Words>{{"/bin/busybox", "flash_eraseall", "/dev/mtd3"}}));
}

TEST_F(DebugLoaderTest, TheFetchFollowsTheComponentWrittenAndNeverLeavesAStaleImage) {
  // The configuration bit beside the kernel: the kernel is written, so it is
  // fetched; whatever "/tmp/uImage" held before is removed first, so that a fetch
  // that lands nothing cannot install it.
  struct Case {
    uint16_t type;
    const char* local_file;
    const char* remote;
  } cases[] = {
      {frame::kTypeKernel | frame::kTypeConfig, "/tmp/uImage", "uImage"},
      {frame::kTypeProgram | frame::kTypeConfig, "/tmp/program.img", "program.img"},
      {frame::kTypeKernel, "/tmp/uImage", "uImage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local_file);
    processes_.shell_commands.clear();
    // The first and third case share /tmp/uImage, so a removal recorded earlier would hide a
    // missing one later.
    files_.removed_files.clear();
    std::string console;
    // The result is not looked at: the fake fetch lands no file, and only the command and the
    // removal matter here.
    Load(Request(c.type, frame::kTransTftp), &console);
    const std::vector<std::string> shell = Shell();
    ASSERT_FALSE(shell.empty()) << console;
    EXPECT_EQ(shell[0], std::string("tftp -g -r '") + c.remote + "' -l '" + c.local_file + "' '127.0.0.1' -b 8192");
    EXPECT_NE(std::find(files_.removed_files.begin(), files_.removed_files.end(), c.local_file),
              files_.removed_files.end());
  }
}

// Refused before the services are stopped, as the empty list of system calls shows.
TEST_F(DebugLoaderTest, CloudRequestsAreRefused) {
  std::string console;
  EXPECT_EQ(Load(Request(frame::kTypeKernel, frame::kTransCloud), &console), -1);
  EXPECT_NE(console.find("not supported"), std::string::npos);
  EXPECT_TRUE(processes_.system_calls.empty());
}

TEST_F(DebugLoaderTest, AFailedWriteIsReportedAsTheKernelWhateverTheComponent) {
  std::ofstream(dir_ + "/uImage") << "x";
  frame::UpdateRequest request = Request(frame::kTypeKernel, frame::kTransLocal);
  request.PathFlag = 1;
  frame::CopyBounded(request.LocalPath, dir_.c_str());
  // The key is the word list joined by spaces. The erase's exit code, 2, comes back unchanged as
  // the result of the load.
  processes_.argv_exit["/bin/busybox flash_eraseall /dev/mtd4"] = {2};
  std::string console;
  EXPECT_EQ(Load(request, &console), 2);
  EXPECT_NE(console.find("update uImage failed.\n"), std::string::npos);
}

TEST(FileSizeTest, SizeOrMinusOne) {
  EXPECT_EQ(FileSize("/nonexistent/file"), -1);
  // On Linux this path leads to the running test program, so it exists and is not empty.
  EXPECT_GT(FileSize("/proc/self/exe"), 0);
}

}  // namespace
}  // namespace pipeline
