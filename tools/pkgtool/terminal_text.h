#pragma once
// A console line as a terminal leaves it on the screen.

#include <string>
#include <string_view>

namespace pkgtool {

// Each carriage return goes back to the line's start, and what follows it writes
// over what was there ("10%\r20%\r100%" shows "100%"; "abcdef\rXY" shows
// "XYcdef"). A return at the end of the line (a "\r\n" ending) changes nothing.
std::string AsTerminalShows(std::string_view line);

}  // namespace pkgtool
