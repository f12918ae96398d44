// Console lines as a terminal shows them: carriage returns write over the line.

#include <gtest/gtest.h>

#include <string>

#include "pkgtool/terminal_text.h"

namespace {

TEST(TerminalTextTest, CarriageReturnsWriteOverTheLine) {
  const struct {
    std::string line;
    std::string shown;
  } cases[] = {
      {"plain line", "plain line"},
      {"", ""},
      {"10%\r20%\r100%", "100%"},  // progress that only grows
      {"abcdef\rXY", "XYcdef"},    // a shorter text leaves the rest
      {"done\r", "done"},          // "\r\n" ending
      {"\rstart", "start"},        // a return first
      {"100%\r 50%", " 50%"},      // the same width, overwritten
      {"Erasing 1/8\rErasing 8/8\r", "Erasing 8/8"},
  };
  for (const auto& c : cases) EXPECT_EQ(pkgtool::AsTerminalShows(c.line), c.shown) << c.line;
}

}  // namespace
