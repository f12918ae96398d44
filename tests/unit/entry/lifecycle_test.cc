// The main thread's watch over the run state: how a run ends, and the stall limit
// of 601 polls without progress.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <ostream>
#include <string>

#include "entry/update_main.h"
#include "frame/run_state.h"
#include "support/fake_platform.h"

namespace {

void SetState(int32_t error, int32_t progress, int32_t complete) {
  frame::RunState& state = frame::TheRunState();
  std::lock_guard<std::mutex> lock(state.progress_mutex);
  state.error = error;
  state.progress = progress;
  state.complete = complete;
}

// A pause that counts itself and changes the state at chosen pauses, standing in
// for the worker.
struct ScriptedPauses {
  static inline int count = 0;
  static inline int raise_at = -1;   // the progress rises by one during this pause
  static inline int finish_at = -1;  // the progress reaches 100 during this pause
  static void Pause() {
    ++count;
    frame::RunState& state = frame::TheRunState();
    std::lock_guard<std::mutex> lock(state.progress_mutex);
    if (count == raise_at) ++state.progress;
    if (count == finish_at) state.progress = 100;
  }
};

class WatchRunTest : public testing::Test {
 protected:
  void SetUp() override {
    frame::ResetRunState();
    ScriptedPauses::count = 0;
    ScriptedPauses::raise_at = -1;
    ScriptedPauses::finish_at = -1;
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    if (!captured_) testing::internal::GetCapturedStdout();
    frame::ResetRunState();
  }
  std::string Console() {
    captured_ = true;
    return testing::internal::GetCapturedStdout();
  }
  bool captured_ = false;
  // No children of the test process are watched.
  testing_support::FakeProcesses processes_;
  platform::ScopedProcesses scoped_processes_{&processes_};
};

TEST_F(WatchRunTest, NoProgressForSixHundredAndOnePollsEndsTheRunWithMinusTen) {
  testing_support::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  SetState(0, 0, 0);
  EXPECT_EQ(entry::WatchRun(nullptr), frame::kResultStalled);
  // One second per poll, on the platform clock.
  ASSERT_EQ(clock.sleeps.size(), 601u);
  for (unsigned sleep : clock.sleeps) ASSERT_EQ(sleep, 1000u);
  // The time-out has no message of its own.
  EXPECT_EQ(Console(), "Begin to start watch!\n");
}

TEST_F(WatchRunTest, ARiseJustBeforeTheLimitStartsTheCountAgain) {
  // Polls 1..600 see no rise; the rise during pause 600 is seen by poll 601, which
  // resets the count; 601 more polls without a rise end the run.
  ScriptedPauses::raise_at = 600;
  EXPECT_EQ(entry::WatchRun(ScriptedPauses::Pause), frame::kResultStalled);
  EXPECT_EQ(ScriptedPauses::count, 600 + 1 + 601);
}

TEST_F(WatchRunTest, AProgressThatFallsBackIsNoRise) {
  SetState(0, 50, 0);
  // The highest value seen counts: a drop and a return to it are no progress.
  struct Drop {
    static void Pause() {
      ScriptedPauses::Pause();
      frame::RunState& s = frame::TheRunState();
      std::lock_guard<std::mutex> lock(s.progress_mutex);
      s.progress = ScriptedPauses::count % 2 == 0 ? 50 : 10;
    }
  };
  EXPECT_EQ(entry::WatchRun(Drop::Pause), frame::kResultStalled);
  // The first poll's 50 is a rise over the start value 0; then 601 polls without one.
  EXPECT_EQ(ScriptedPauses::count, 1 + 601);
}

TEST_F(WatchRunTest, AChildThatKeepsWritingIsNoStallAndOneThatStopsIs) {
  // The progress stands still throughout, as during a long write of the
  // relaunched tool; its children's written bytes tell whether they work.
  struct Case {
    const char* what;
    int writing_polls;  // polls during which a child's written bytes rise
    bool child_alive;   // a child is there at all
    int polls;          // polls until the watch gives up
  } cases[] = {
      {"no child", 0, false, 601},
      {"a child that never writes", 0, true, 601},
      {"a child writing for 2000 polls, then silent", 2000, true, 2000 + 601},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    frame::ResetRunState();
    SetState(0, 60, 0);
    testing_support::FakeProcesses processes;
    platform::ScopedProcesses scoped(&processes);
    processes.child_work = [&c](int call) {
      platform::ProcessControl::ChildWork work;
      work.processes = c.child_alive ? 2 : 0;
      work.counter = 1000 + static_cast<unsigned long long>(std::min(call, c.writing_polls)) * 4096;
      return work;
    };
    ScriptedPauses::count = 0;
    EXPECT_EQ(entry::WatchRun(ScriptedPauses::Pause), frame::kResultStalled);
    // The first poll's 60 is a rise; the first poll sees the child for the first time.
    EXPECT_EQ(ScriptedPauses::count, c.polls + 1);
  }
}

TEST_F(WatchRunTest, ProgressOfOneHundredEndsTheRunWithSuccess) {
  ScriptedPauses::finish_at = 5;
  EXPECT_EQ(entry::WatchRun(ScriptedPauses::Pause), 0);
  EXPECT_EQ(ScriptedPauses::count, 5);
}

struct EndCase {
  const char* name;
  int32_t error, progress, complete;
  int result;
  const char* console;
};
void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

class WatchRunEnds : public WatchRunTest, public testing::WithParamInterface<EndCase> {};

TEST_P(WatchRunEnds, AtTheFirstPoll) {
  const EndCase& c = GetParam();
  SetState(c.error, c.progress, c.complete);
  EXPECT_EQ(entry::WatchRun(ScriptedPauses::Pause), c.result);
  EXPECT_EQ(ScriptedPauses::count, 0);
  EXPECT_EQ(Console(), c.console);
}

INSTANTIATE_TEST_SUITE_P(States, WatchRunEnds,
                         testing::Values(EndCase{"Complete", 0, 0, 1, 0, "Begin to start watch!\n"},
                                         EndCase{"Progress100", 0, 100, 0, 0, "Begin to start watch!\n"},
                                         EndCase{"ProgressAbove100", 0, 150, 0, 0, "Begin to start watch!\n"},
                                         EndCase{"Error", -7, 40, 0, -7, "Begin to start watch!\nerr:-7!\n"},
                                         EndCase{"ErrorBeatsCompletion", -1, 100, 1, -1,
                                                 "Begin to start watch!\nerr:-1!\n"},
                                         EndCase{"PositiveError", 3, 0, 0, 3, "Begin to start watch!\nerr:3!\n"}),
                         [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST_F(WatchRunTest, AFailureDuringTheRunIsSeenAtTheNextPoll) {
  struct Fail {
    static void Pause() {
      ScriptedPauses::Pause();
      if (ScriptedPauses::count == 3) SetState(-9, 0, 0);
    }
  };
  EXPECT_EQ(entry::WatchRun(Fail::Pause), -9);
  EXPECT_EQ(ScriptedPauses::count, 3);
  EXPECT_EQ(Console(), "Begin to start watch!\nerr:-9!\n");
}

}  // namespace
