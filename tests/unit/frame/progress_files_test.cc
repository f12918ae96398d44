// The progress file "/tmp/update_rate.log" and the download status file
// "/tmp/download_stat.log". These are the device's fixed paths, so the tests run
// inside a simulated board (board/run --unit) and skip anywhere else.

#include "frame/progress_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include "board/in_board.h"
#include "frame/log.h"
#include "frame/run_state.h"
#include "support/fake_platform.h"

namespace {

// The cleanup expected when ReportProgress finds that the download failed. It takes away both the
// package and the status file.
constexpr const char* kRemoveFetched = "rm -rf /tmp/Program.bin /tmp/download_stat.log";
constexpr const char* kLog = "/tmp/progress-files-test.log";

// An unreadable file gives nullopt rather than an empty string, so a missing file never compares
// equal to an empty one.
std::optional<std::string> Read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void Write(const char* path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the code under test reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class ProgressFilesInBoard : public testing::Test {
 protected:
  void SetUp() override {
    UPD_REQUIRE_BOARD();
    std::filesystem::remove_all(frame::kProgressFile);
    std::filesystem::remove_all(frame::kDownloadStatusFile);
    std::filesystem::remove_all(kLog);
    frame::ResetRunState();
    frame::OpenUpdateLogAt(kLog);
    scoped_ = std::make_unique<platform::ScopedProcesses>(&processes_);
    testing::internal::CaptureStdout();
    capturing_ = true;
  }
  void TearDown() override {
    if (capturing_) testing::internal::GetCapturedStdout();
    scoped_.reset();
    frame::CloseUpdateLog();
    frame::ResetRunState();
  }
  std::string Console() {
    capturing_ = false;
    return testing::internal::GetCapturedStdout();
  }
  static void StartHttpRun() {
    frame::RunState& state = frame::TheRunState();
    std::lock_guard<std::mutex> lock(state.progress_mutex);
    std::snprintf(state.download.url, sizeof state.download.url, "%s", "http://127.0.0.1/Program.bin");
  }
  struct Shared {
    int32_t error, progress, complete;
  };
  static Shared Snapshot() {
    frame::RunState& state = frame::TheRunState();
    std::lock_guard<std::mutex> lock(state.progress_mutex);
    return {state.error, state.progress, state.complete};
  }
  static void SetProgress(int32_t progress, int32_t complete) {
    frame::RunState& state = frame::TheRunState();
    std::lock_guard<std::mutex> lock(state.progress_mutex);
    state.progress = progress;
    state.complete = complete;
  }

  testing_support::FakeProcesses processes_;
  std::unique_ptr<platform::ScopedProcesses> scoped_;
  bool capturing_ = false;
};

TEST_F(ProgressFilesInBoard, WithoutAnHttpDownloadTheFileHoldsTheMilestone) {
  SetProgress(10, 1);
  for (uint32_t milestone : {0U, 5U, 65U, 100U}) {
    frame::ReportProgress(milestone);
    EXPECT_EQ(Read(frame::kProgressFile), std::to_string(milestone));
    Shared state = Snapshot();
    EXPECT_EQ(state.progress, static_cast<int32_t>(milestone));
    EXPECT_EQ(state.complete, 0);
    EXPECT_EQ(state.error, 0);
  }
  EXPECT_EQ(Console(), "");
  EXPECT_TRUE(processes_.shell_commands.empty());
}

// The expected value is (milestone + download rate) / 2 in whole numbers, so with no rate a
// milestone of 20 is published as 10.
struct MergeCase {
  const char* status_line;
  uint32_t milestone;
  uint32_t written;
};
// GoogleTest finds this function by the argument's type and uses it to describe a failing case in
// readable form.
void PrintTo(const MergeCase& c, std::ostream* os) {
  *os << c.status_line << " " << c.milestone;
}

class ProgressMergeInBoard : public ProgressFilesInBoard, public testing::WithParamInterface<MergeCase> {};

TEST_P(ProgressMergeInBoard, TheDownloadRateIsAveragedIn) {
  const MergeCase& c = GetParam();
  StartHttpRun();
  Write(frame::kDownloadStatusFile, c.status_line);
  frame::ReportProgress(c.milestone);
  EXPECT_EQ(Read(frame::kProgressFile), std::to_string(c.written));
  EXPECT_EQ(Snapshot().progress, static_cast<int32_t>(c.written));
  EXPECT_EQ(Snapshot().error, 0);
  EXPECT_EQ(Console(), "");
}

// For example, (65 + 100) / 2 is 82.5 and gives 82, and (0 + 37) / 2 gives 18. Stat:1 is averaged
// like Stat:0 and is not taken for a failure.
INSTANTIATE_TEST_SUITE_P(Lines, ProgressMergeInBoard,
                         testing::Values(MergeCase{"Stat:0,DownladRate:100", 20, 60},
                                         MergeCase{"Stat:0,DownladRate:100", 100, 100},
                                         MergeCase{"Stat:0,DownladRate:100", 0, 50},
                                         MergeCase{"Stat:0,DownladRate:100", 65, 82},  // rounded down
                                         MergeCase{"Stat:0,DownladRate:37", 0, 18},
                                         MergeCase{"Stat:1,DownladRate:0", 20, 10},
                                         MergeCase{"garbage", 20, 10}));  // what does not scan counts as 0

// The status decides how the test prepares the status file, and it is also the number expected in
// the console message.
struct FailedDownloadCase {
  const char* name;
  uint32_t status;
};
void PrintTo(const FailedDownloadCase& c, std::ostream* os) {
  *os << c.name;
}

class FailedDownloadInBoard : public ProgressFilesInBoard, public testing::WithParamInterface<FailedDownloadCase> {};

TEST_P(FailedDownloadInBoard, TurnsTheNextMilestoneInto101) {
  const FailedDownloadCase& c = GetParam();
  StartHttpRun();
  SetProgress(55, 0);
  if (c.status == frame::kDownloadUnreadable) {
    // It exists but cannot be opened: a socket.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", frame::kDownloadStatusFile);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  } else if (c.status != frame::kDownloadFailed) {
    Write(frame::kDownloadStatusFile, "Stat:" + std::to_string(c.status) + ",DownladRate:80");
  }
  frame::ReportProgress(20);
  std::string expected = "Download failed err is[" + std::to_string(c.status) + "]\n";
  if (c.status == frame::kDownloadUnreadable) expected = "failed to open" + expected;
  EXPECT_EQ(Console(), expected);
  EXPECT_EQ(processes_.shell_commands, std::vector<std::string>{kRemoveFetched});
  EXPECT_EQ(Read(frame::kProgressFile), "101");
  Shared state = Snapshot();
  EXPECT_EQ(state.error, -1);
  EXPECT_EQ(state.progress, 55);  // a failure leaves the progress as it was
}

INSTANTIATE_TEST_SUITE_P(Statuses, FailedDownloadInBoard,
                         testing::Values(FailedDownloadCase{"FileMissing", frame::kDownloadFailed},
                                         FailedDownloadCase{"TooSmall", frame::kDownloadTooSmall},
                                         FailedDownloadCase{"Unopenable", frame::kDownloadUnreadable},
                                         FailedDownloadCase{"FailedStatus", 4}),
                         [](const testing::TestParamInfo<FailedDownloadCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so the case names hold no blanks.
                           return std::string(info.param.name);
                         });

TEST_F(ProgressFilesInBoard, LinksPlantedAtTheFilesAreNotWrittenThrough) {
  Write("/tmp/planted-target", "kept");
  for (const char* path : {frame::kProgressFile, frame::kDownloadStatusFile}) {
    ASSERT_EQ(::symlink("/tmp/planted-target", path), 0) << path;
  }
  EXPECT_EQ(frame::InitDownloadStatus(), 0);
  frame::ReportProgress(65);
  EXPECT_EQ(Read("/tmp/planted-target"), "kept");
  EXPECT_EQ(Read(frame::kDownloadStatusFile), "Stat:1,DownladRate:0");
  EXPECT_EQ(Read(frame::kProgressFile), "65");
  struct stat info {};
  ASSERT_EQ(::lstat(frame::kProgressFile, &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  std::filesystem::remove("/tmp/planted-target");
}

TEST_F(ProgressFilesInBoard, Reporting101ReadsNoStatusFile) {
  StartHttpRun();  // and no status file: reading it would report a failed download
  frame::ReportProgress(frame::kProgressFailed);
  EXPECT_EQ(Console(), "");
  EXPECT_TRUE(processes_.shell_commands.empty());
  EXPECT_EQ(Read(frame::kProgressFile), "101");
  EXPECT_EQ(Snapshot().error, -1);
}

TEST_F(ProgressFilesInBoard, FailRunWrites101AndSetsTheCode) {
  SetProgress(70, 0);
  frame::FailRun(-9);
  EXPECT_EQ(Read(frame::kProgressFile), "101");
  EXPECT_EQ(Snapshot().error, -9);
  EXPECT_EQ(Snapshot().progress, 70);

  frame::ResetRunState();
  SetProgress(70, 1);
  frame::FailRun(0);  // no code of its own: the error value stays -1
  Shared state = Snapshot();
  EXPECT_EQ(state.error, -1);
  EXPECT_EQ(state.progress, 0);
  EXPECT_EQ(state.complete, 0);
}

TEST_F(ProgressFilesInBoard, AProgressFileThatCannotBeOpenedIsOnlyLogged) {
  // (Whatever stands at the file's path is replaced: only a folder that is not
  // there makes the file impossible to open.)
  frame::ProgressFilePaths paths;
  paths.progress = "/tmp/no such folder/update_rate.log";
  frame::SetProgressFilePaths(paths);
  frame::ReportProgress(65);
  frame::SetProgressFilePaths(frame::ProgressFilePaths{});
  EXPECT_EQ(Console(), "");
  EXPECT_NE(Read(kLog).value_or("").find("failed to open /tmp/no such folder/update_rate.log fd -1 \n"),
            std::string::npos);
  EXPECT_EQ(Snapshot().progress, 65);  // the shared value is still updated
}

TEST_F(ProgressFilesInBoard, BothFilesAreReadableByAllAndWritableByRootOnlyWhateverTheMask) {
  // The recorder's management processes read them; the tool runs with mask 077.
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    const mode_t before = ::umask(mask);
    frame::InitDownloadStatus();
    frame::ReportProgress(20);
    ::umask(before);
    for (const char* path : {frame::kDownloadStatusFile, frame::kProgressFile}) {
      struct stat info {};
      ASSERT_EQ(::stat(path, &info), 0) << path;
      EXPECT_EQ(info.st_mode & 07777, 0644U) << path;
    }
  }
}

TEST_F(ProgressFilesInBoard, TheStartedLineReplacesALongerLine) {
  Write(frame::kDownloadStatusFile, "Stat:0,DownladRate:100");
  EXPECT_EQ(frame::InitDownloadStatus(), 0);
  EXPECT_EQ(Read(frame::kDownloadStatusFile), "Stat:1,DownladRate:0");
  frame::RunState& state = frame::TheRunState();
  std::lock_guard<std::mutex> lock(state.progress_mutex);
  EXPECT_EQ(state.download.status, frame::kDownloadStarted);
  EXPECT_EQ(state.download.url[0], '\0');
}

TEST_F(ProgressFilesInBoard, WriteDownloadStatusWritesTheLineThenReportsZero) {
  StartHttpRun();
  {
    frame::RunState& state = frame::TheRunState();
    std::lock_guard<std::mutex> lock(state.progress_mutex);
    state.download.status = frame::kDownloadRunning;
    state.download.rate = 64;
  }
  frame::WriteDownloadStatus();
  EXPECT_EQ(Read(frame::kDownloadStatusFile), "Stat:0,DownladRate:64");  // no line end
  EXPECT_EQ(Read(frame::kProgressFile), "32");
}

TEST_F(ProgressFilesInBoard, RemoveProgressFilesRemovesThePackageTheScratchFileAndTheProgressFile) {
  frame::RemoveProgressFiles();
  EXPECT_EQ(processes_.shell_commands,
            (std::vector<std::string>{"rm -rf /tmp/Program.bin /tmp/psResult", "rm -rf /tmp/update_rate.log"}));
}

}  // namespace
