/*
 * Checks the update log, where a message gets a prefix of date, time, module file name and
 * position, and the report functions, which also print the bare text on the console. The log is
 * one stream shared by the whole process: OpenUpdateLogAt must come before a message is kept, and
 * CloseUpdateLog ends that. A fake clock fixes the time, so whole lines can be compared.
 */
#include "frame/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "support/fake_platform.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

namespace frame {
namespace {

class LogTest : public ::testing::Test {
 protected:
  // The open log would outlast the fixture otherwise. TearDown also runs before the members are
  // destroyed, so the stream is closed before the scratch folder goes away.
  void TearDown() override { CloseUpdateLog(); }
  std::string Contents() const { return testing_support::ReadFileText(path_); }

  testing_support::ScratchDir scratch_;
  const std::string dir_ = scratch_.path();
  const std::string path_ = scratch_ / "update.log";
  testing_support::FakeClock clock_;
  // Holds the address of clock_, so it must be declared after it and is destroyed before it.
  platform::ScopedClock scoped_clock_{&clock_};
};

TEST_F(LogTest, LineFormatIsDateTimeModuleAndPosition) {
  OpenUpdateLogAt(path_.c_str());
  LogMessage(kModuleUpdate, 812, "UPDATE_LoadUpdate\n");
  // Moving the clock between two messages shows that the time is read for each message, not once
  // at opening.
  clock_.now = {1999, 12, 31, 23, 59, 58};
  LogMessage(kModuleVersion, 7, "Invalid img version %s\n", "X3229");
  EXPECT_EQ(Contents(),
            "2024-03-05 07:08:09[update.c 812]UPDATE_LoadUpdate\n"
            "1999-12-31 23:59:58[ver_cmp.c 7]Invalid img version X3229\n");
}

TEST_F(LogTest, MessagesWithoutLineEndContinueTheLine) {
  OpenUpdateLogAt(path_.c_str());
  // No line end is added for the caller, so the next prefix follows directly on the same line.
  LogMessage(kModuleUpdate, 1, "fgets psResult file failed");
  LogMessage(kModuleComm, 2, "next\n");
  EXPECT_EQ(Contents(),
            "2024-03-05 07:08:09[update.c 1]fgets psResult file failed2024-03-05 07:08:09[update_comm.c 2]next\n");
}

TEST_F(LogTest, ReportsGoToLogAndConsole) {
  OpenUpdateLogAt(path_.c_str());
  ::testing::internal::CaptureStdout();
  Report(kModuleUpdate, 10, "Write flash over.\n");
  // Unlike Report, ReportLine adds the line end itself, in the log and on the console.
  ReportLine(kModuleUpdate, 11, "done!");
  // The first text goes to the log and the second to the console, so the two may differ, here in
  // the line end. A null log text, as in the next call, leaves the log untouched.
  ReportMessage(kModuleUpdate, 12, "NAND flash write final failed.\n", "NAND flash write final failed.");
  ReportMessage(kModuleUpdate, 13, nullptr, "console only %d\n", 5);
  Console("plain\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Write flash over.\ndone!\nNAND flash write final failed.console only 5\nplain\n");
  EXPECT_EQ(Contents(),
            "2024-03-05 07:08:09[update.c 10]Write flash over.\n"
            "2024-03-05 07:08:09[update.c 11]done!\n"
            "2024-03-05 07:08:09[update.c 12]NAND flash write final failed.\n");
}

TEST_F(LogTest, NothingIsWrittenWhileTheLogIsClosed) {
  LogMessage(kModuleUpdate, 1, "lost\n");
  EXPECT_EQ(UpdateLog(), nullptr);
  OpenUpdateLogAt(path_.c_str());
  LogMessage(kModuleUpdate, 2, "kept\n");
  CloseUpdateLog();
  LogMessage(kModuleUpdate, 3, "lost\n");
  OpenUpdateLogAt(path_.c_str());  // "a+": appends
  LogMessage(kModuleUpdate, 4, "again\n");
  EXPECT_EQ(Contents(), "2024-03-05 07:08:09[update.c 2]kept\n2024-03-05 07:08:09[update.c 4]again\n");
}

TEST_F(LogTest, TheLogIsNotInheritedByStartedPrograms) {
  OpenUpdateLogAt(path_.c_str());
  ASSERT_NE(UpdateLog(), nullptr);
  const int flags = ::fcntl(fileno(UpdateLog()), F_GETFD);
  ASSERT_GE(flags, 0);
  // With this flag the descriptor closes on exec, so a started program cannot hold the log open or
  // write into it.
  EXPECT_NE(flags & FD_CLOEXEC, 0);
}

TEST_F(LogTest, AnUnopenableLogIsReportedOnTheConsoleOnly) {
  std::string missing = dir_ + "/no/such/dir/update.log";
  ::testing::internal::CaptureStdout();
  OpenUpdateLogAt(missing.c_str());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Open log file " + missing + " failed\n");
  EXPECT_EQ(UpdateLog(), nullptr);
}

}  // namespace
}  // namespace frame
