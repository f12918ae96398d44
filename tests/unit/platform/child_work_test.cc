// The work of the process's descendants as the run's watch sees it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/file.h"
#include "platform/services.h"

namespace platform {
namespace {

TEST(ChildWorkTest, AGrandchildThatWritesIsSeenAndItsBytesCount) {
  const ProcessControl::ChildWork before = Processes().WorkOfChildren();
  // A shell (child) whose dd (grandchild) writes 64 KiB, then both wait.
  UniquePipe pipe(::popen("dd if=/dev/zero of=/dev/null bs=65536 count=1 2>/dev/null; echo written; sleep 3", "r"));
  ASSERT_TRUE(pipe);
  char line[32] = {};
  ASSERT_NE(std::fgets(line, sizeof line, pipe.get()), nullptr);  // dd has ended
  const ProcessControl::ChildWork during = Processes().WorkOfChildren();
  EXPECT_GE(during.processes, before.processes + 1);
  // The shell wrote its line; dd's bytes left with dd, which has ended.
  EXPECT_GE(during.counter, before.counter + 8);
  // Nothing is written while they sleep: the counter stands still.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Processes().WorkOfChildren().counter, during.counter);
}

TEST(ChildWorkTest, ALiveWriterRaisesTheCounter) {
  UniquePipe pipe(
      ::popen("echo started; for i in 1 2 3 4 5 6; do head -c 20000 /dev/zero >/dev/null; sleep 0.2; done", "r"));
  ASSERT_TRUE(pipe);
  char line[32] = {};
  ASSERT_NE(std::fgets(line, sizeof line, pipe.get()), nullptr);
  const ProcessControl::ChildWork first = Processes().WorkOfChildren();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const ProcessControl::ChildWork later = Processes().WorkOfChildren();
  EXPECT_GE(later.processes, 1);
  EXPECT_NE(later.counter, first.counter);
}

}  // namespace
}  // namespace platform
