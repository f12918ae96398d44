#include "frame/status.h"

#include <gtest/gtest.h>

#include <string>

#include "frame/log.h"
#include "support/fake_platform.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

namespace frame {
namespace {

TEST(StatusTest, AFailureIsNeverOk) {
  const Status success;
  EXPECT_TRUE(success.ok());
  EXPECT_EQ(success.code(), kResultOk);
  EXPECT_TRUE(success.words().empty());

  const Status crc = Status::Failure(kResultCrcFailed, "update check crc failed.\n");
  EXPECT_FALSE(crc.ok());
  EXPECT_EQ(crc.code(), kResultCrcFailed);
  EXPECT_EQ(crc.words(), "update check crc failed.\n");

  // A failure made with the success code still fails, as the plain failure.
  const Status zero = Status::Failure(kResultOk, "oops\n");
  EXPECT_FALSE(zero.ok());
  EXPECT_EQ(zero.code(), kResultFailed);
}

class StatusReportTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenUpdateLogAt(path_.c_str()); }
  void TearDown() override { CloseUpdateLog(); }
  std::string Log() const { return testing_support::ReadFileText(path_); }

  testing_support::ScratchDir scratch_;
  const std::string path_ = scratch_ / "update.log";
  testing_support::FakeClock clock_;
  platform::ScopedClock scoped_clock_{&clock_};
};

TEST_F(StatusReportTest, EachEdgeReportsTheWordsOnItsChannelsAndGivesTheCode) {
  const Status failed = Status::Failure(kResultSignatureFailed, "update check digital signature failed.\n");
  const Status silent = Status::Failure(kResultStalled, "");
  const struct {
    const char* name;
    int (*edge)(const Status&);
    bool to_log;
    bool to_console;
  } edges[] = {
      {"report", [](const Status& s) { return ReportFailure(kModuleUpdate, 7, s); }, true, true},
      {"log", [](const Status& s) { return LogFailure(kModuleUpdate, 7, s); }, true, false},
      {"console", [](const Status& s) { return ConsoleFailure(s); }, false, true},
  };
  for (const auto& e : edges) {
    const std::string log_before = Log();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(e.edge(failed), kResultSignatureFailed) << e.name;
    EXPECT_EQ(e.edge(silent), kResultStalled) << e.name;
    EXPECT_EQ(e.edge(Status()), kResultOk) << e.name;
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(console, e.to_console ? failed.words() : "") << e.name;
    EXPECT_EQ(Log().substr(log_before.size()),
              e.to_log ? "2024-03-05 07:08:09[update.c 7]update check digital signature failed.\n" : "")
        << e.name;
  }
}

TEST_F(StatusReportTest, WordsAreNotAFormat) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ReportFailure(kModuleUpdate, 1, Status::Failure(kResultFailed, "100%s done %d\n")), kResultFailed);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "100%s done %d\n");
}

TEST(PrintedTest, FormsTheWholeTextAsPrintfDoes) {
  EXPECT_EQ(Printed("open %s failed\n", "/dev/hal_misc"), "open /dev/hal_misc failed\n");
  EXPECT_EQ(Printed("lRet=%d (0x%x)", -1, 0x20000u), "lRet=-1 (0x20000)");
  EXPECT_EQ(Printed("%s", ""), "");
  // Longer than any fixed buffer a message was formed in before: nothing is cut.
  const std::string long_name(5000, 'n');
  EXPECT_EQ(Printed("refused: %s.", long_name.c_str()), "refused: " + long_name + ".");
}

}  // namespace
}  // namespace frame
