#include "frame/run_state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "frame/progress_files.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

namespace frame {
namespace {

class RunStateTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetRunState(); }
  testing_support::ScratchDir scratch_;
  testing_support::ScopedProgressFiles progress_{scratch_};
};

TEST_F(RunStateTest, AFailureCodeIsInPlaceBeforeTheFailedProgressIsPublished) {
  RunState& state = TheRunState();
  FailRun(-7);
  EXPECT_EQ(state.error, -7);
  // A later failed progress report does not replace the code with -1.
  frame::ReportProgress(101);
  EXPECT_EQ(state.error, -7);
}

TEST_F(RunStateTest, TheFailedProgressIsWrittenBeforeTheFailureIsSeen) {
  // The watch removes the progress files of a failed check as soon as it sees the
  // failure: by then the 101 must be in the file, or it would be left behind.
  RunState& state = TheRunState();
  const std::string progress = frame::CurrentProgressFilePaths().progress;
  for (int round = 0; round < 200; ++round) {
    ResetRunState();
    std::remove(progress.c_str());
    std::thread worker([] { FailRun(-9); });
    for (;;) {
      std::unique_lock<std::mutex> lock(state.progress_mutex);
      if (state.error != 0) {
        ASSERT_EQ(testing_support::ReadFileText(progress), "101") << "round " << round;
        break;
      }
    }
    worker.join();
  }
}

TEST_F(RunStateTest, FailRunWithoutCodeLeavesMinusOneAndClearsTheProgress) {
  RunState& state = TheRunState();
  frame::ReportProgress(60);
  EXPECT_EQ(state.progress, 60);
  FailRun(0);
  EXPECT_EQ(state.error, -1);
  EXPECT_EQ(state.progress, 0);
  EXPECT_EQ(state.complete, 0);
}

}  // namespace
}  // namespace frame
