#pragma once
// Running a flash tool in-process with its output captured, and a scratch directory.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace flash_tests {

struct ToolResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Calls tool with the words (the tool's own name first) as its argument vector.
inline ToolResult RunTool(int (*tool)(int, char*[]), std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  ToolResult result;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  result.status = tool(static_cast<int>(words.size()), argv.data());
  result.err = testing::internal::GetCapturedStderr();
  result.out = testing::internal::GetCapturedStdout();
  return result;
}

// A fresh directory removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = testing::TempDir() + "flashtools-XXXXXX";
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace flash_tests
