#include "terminal_text.h"

namespace pkgtool {

std::string AsTerminalShows(std::string_view line) {
  std::string screen;
  std::size_t column = 0;
  for (const char c : line) {
    if (c == '\r') {
      column = 0;
      continue;
    }
    if (column < screen.size()) {
      screen[column] = c;
    } else {
      screen.push_back(c);
    }
    ++column;
  }
  return screen;
}

}  // namespace pkgtool
