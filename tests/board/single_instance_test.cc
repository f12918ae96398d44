// The single-instance rule of the real product, after it relocated itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board/board.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(SingleInstance, AnUpdateStartedByItsFullPathIsRefusedBesideARunningOne) {
  board::Board board;
  // The running update: the lifecycle probe, stalled in its watch.
  board.InstallProgram("/usr/bin/update", board::ProbeBinary());
  // The second one is the product, started by another full path: it copies itself
  // to /tmp/memupdate and re-executes from there before it counts.
  board.InstallProgram("/opt/bin/update", board::UpdateBinary());
  board.Package("/tmp/pkg", "package bytes");
  board.Env("UPDATE_PROBE_WORKER", "stall");
  board::RunResult run = board.Shell(
      "/usr/bin/update -local /tmp/pkg all -w >/tmp/first.out 2>&1 & "
      "tries=0; until grep -q 'Begin to start watch!' /tmp/first.out 2>/dev/null; do "
      "  sleep 0.05; tries=$((tries + 1)); [ $tries -lt 400 ] || exit 99; done; "
      "/opt/bin/update -local /tmp/pkg all -w; echo \"second=$?\"");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Update is running, please wait.\nsecond=255\n"));
  EXPECT_TRUE(board.Exists("/tmp/memupdate"));
  EXPECT_THAT(board.UpdateLog(), HasSubstr("Runing update count is: 2\n"));
}

// Words the installed tool does not know send a run down the positional path, which
// fetches the package and relaunches the tool inside it. Beside a running update it
// is refused before it fetches or unpacks anything.
TEST(SingleInstance, APositionalRunIsRefusedBesideARunningOneBeforeItFetches) {
  board::Board board;
  board.InstallProgram("/usr/bin/update", board::ProbeBinary());
  board.InstallProgram("/opt/bin/update", board::UpdateBinary());
  board.Package("/tmp/pkg", "package bytes");
  board.ServeTftp("Program.bin", "a package the second run must not fetch");
  board.Env("UPDATE_PROBE_WORKER", "stall");
  board::RunResult run = board.Shell(
      "/usr/bin/update -local /tmp/pkg all -w >/tmp/first.out 2>&1 & "
      "tries=0; until grep -q 'Begin to start watch!' /tmp/first.out 2>/dev/null; do "
      "  sleep 0.05; tries=$((tries + 1)); [ $tries -lt 400 ] || exit 99; done; "
      "/opt/bin/update -tftp 127.0.0.1 all -fix; echo \"second=$?\"");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Update is running, please wait.\nsecond=255\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("loading Program.bin")));
  EXPECT_FALSE(board.Exists("/tmp/Program.bin"));
  EXPECT_FALSE(board.Exists("/tmp/busybox"));
  EXPECT_THAT(board.ServerLog("tftpd"), Not(HasSubstr("Program.bin")));
}

}  // namespace
