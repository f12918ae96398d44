// One scenario, written once, on both simulated boards: tier 1 (board::Board,
// namespaces) and tier 2 (board::VmBoard, the virtual machine). It checks that the
// two have the same test-side shape and the same board behaviour where a test
// relies on it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "board/board.h"
#include "board/vm/vm_board.h"

namespace board {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

template <class B>
class BothTiers : public ::testing::Test {};

using Boards = ::testing::Types<Board, VmBoard>;
TYPED_TEST_SUITE(BothTiers, Boards);

TYPED_TEST(BothTiers, BoardBasicsAgree) {
  TypeParam board;
  board.Fact("board_type", "NVR-9\n")
      .VersionFile("V3.0.1\n")
      .Package("/tmp/pkg", "not a package")
      .Env("BOARD_WORD", "two words")
      .MakeDirectory("/var/locked")
      .ReadOnly("/var/locked");
  board.Program("mt").Output("mt says hi\n").Status(3);

  // The update tool runs and shows its usage.
  RunResult usage = board.Run({"/usr/bin/update", "-h"});
  EXPECT_EQ(usage.status, 0) << usage.err;
  EXPECT_THAT(usage.out, HasSubstr("Usage: update PROTOCOL"));

  // Facts, files and the environment as the board's programs see them.
  EXPECT_EQ(board.Run({"/bin/cat", "/proc/board_type"}).out, "NVR-9\n");
  RunResult files = board.Shell("cat /program/.version; wc -c </tmp/pkg/Program.bin; echo \"$BOARD_WORD\"");
  EXPECT_EQ(files.out, "V3.0.1\n13\ntwo words\n");

  // Stand-ins record their calls and behave as set.
  RunResult mt = board.Run({"/usr/bin/mt", "stop", "all"});
  EXPECT_EQ(mt.status, 3);
  EXPECT_EQ(mt.out, "mt says hi\n");
  std::vector<Call> calls = board.Calls("mt");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Line(), "/usr/bin/mt stop all");
  EXPECT_EQ(board.Program("mt").CallCount(), 1);

  // The reboot signal reaches the board's init and is recorded.
  EXPECT_EQ(board.Shell("kill -TERM 1").status, 0);
  EXPECT_EQ(board.TermSignalsToInit(), 1);

  // Status, standard input and files written by a run.
  EXPECT_EQ(board.Shell("exit 9").status, 9);
  EXPECT_EQ(board.Run({"/bin/sh", "-c", "cat >/tmp/typed"}, "abc").status, 0);
  EXPECT_EQ(board.ReadFile("/tmp/typed"), "abc");
  EXPECT_TRUE(board.Exists("/tmp/typed"));
  EXPECT_FALSE(board.Exists("/tmp/untyped"));
  EXPECT_NE(board.Shell("echo x >/var/locked/file").status, 0);
  EXPECT_FALSE(board.Exists("/var/locked/file"));
  EXPECT_EQ(board.UpdateLog(), "");
}

}  // namespace
}  // namespace board
