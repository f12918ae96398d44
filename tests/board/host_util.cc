/*
 * Gives the board harnesses test data, host files, commands, log lines and work folder names as
 * plain strings and status values. The functions stand alone and share no state but a process-wide
 * folder counter; an unreadable file comes back as nullopt, while a relative board path throws.
 */
#include "board/host_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_files.h"

namespace board {

namespace {
std::atomic<int> folder_counter{0};
}  // namespace

std::string RandomBytes(std::size_t size, unsigned seed) {
  const std::vector<std::uint8_t> bytes = testing_support::RandomBytes(size, seed);
  return std::string(bytes.begin(), bytes.end());
}

std::optional<std::string> ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int HostCommand(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Text without a final line feed ends its last line at the end of the text: "a\nb" gives two
    // lines, "a\n" gives one and empty text none.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string TestWorkFolder(const std::string& work_dir, const std::string& fallback) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : fallback;
  for (char& c : name) {
    // Names of parameterized tests hold slashes, which would turn the one folder into nested ones.
    if (c == '/') c = '_';
  }
  // The pid separates test processes that run side by side, the counter several boards of one
  // test.
  return work_dir + "/" + name + "." + std::to_string(getpid()) + "." + std::to_string(folder_counter++);
}

std::string PathUnderRoot(const std::string& root, std::string_view board_path) {
  if (board_path.empty() || board_path[0] != '/') {
    throw std::invalid_argument("board paths are absolute: " + std::string(board_path));
  }
  return root + std::string(board_path);
}

}  // namespace board
