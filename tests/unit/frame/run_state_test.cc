#include "frame/run_state.h"

#include <gtest/gtest.h>

#include "frame/progress_files.h"
#include "support/scratch_dir.h"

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
  acquisition::ReportProgress(101);
  EXPECT_EQ(state.error, -7);
}

TEST_F(RunStateTest, FailRunWithoutCodeLeavesMinusOneAndClearsTheProgress) {
  RunState& state = TheRunState();
  acquisition::ReportProgress(60);
  EXPECT_EQ(state.progress, 60);
  FailRun(0);
  EXPECT_EQ(state.error, -1);
  EXPECT_EQ(state.progress, 0);
  EXPECT_EQ(state.complete, 0);
}

}  // namespace
}  // namespace frame
