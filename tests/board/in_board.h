#pragma once
// Unit tests that need the fixed paths of the device ("/tmp/...", "/var/...") run
// inside a simulated board: board/run --unit <test binary>. Their suites are named
// ...InBoard (tests/board/CMakeLists.txt registers those in CTest that way) and each
// test starts with UPD_REQUIRE_BOARD(), which skips it anywhere else, so that the
// same binary run on this machine never touches those paths.

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace board {

// True inside a board: PID 1 of this pid namespace is the board init.
inline bool InsideBoard() {
  char target[PATH_MAX];
  ssize_t length = ::readlink("/.board/procfs/1/exe", target, sizeof target - 1);
  if (length <= 0) return false;
  return std::string(target, static_cast<std::size_t>(length)) == "/.board/init";
}

}  // namespace board

#define UPD_REQUIRE_BOARD()                                                                \
  do {                                                                                     \
    if (!::board::InsideBoard()) GTEST_SKIP() << "runs inside a board (board/run --unit)"; \
  } while (false)
