#pragma once
// Small helpers of the board harnesses and scenarios on this machine's side: test
// data, this machine's files and commands, the work folders of the boards, and the
// text of the boards' logs.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace board {

// `size` bytes from a generator seeded with `seed`: images and packages whose every
// byte position matters, the same in every run.
std::string RandomBytes(std::size_t size, unsigned seed);

// The whole content of a file of this machine; nullopt when it cannot be read.
std::optional<std::string> ReadHostFile(const std::string& path);

// Runs a shell command of this machine (key and package making) with its output
// discarded; the status std::system returns.
int HostCommand(const std::string& command);

// The lines of `text` without their '\n'; a last line without one counts too.
std::vector<std::string> SplitLines(const std::string& text);

// A folder for one board of the running test under `work_dir`, unique in this
// process: "<suite>.<test>.<pid>.<n>" ("/" in the names as "_"), `fallback` for
// the suite and test outside a test.
std::string TestWorkFolder(const std::string& work_dir, const std::string& fallback);

// This machine's path of the absolute `board_path` under the board root `root`;
// throws std::invalid_argument for a relative path.
std::string PathUnderRoot(const std::string& root, std::string_view board_path);

}  // namespace board
