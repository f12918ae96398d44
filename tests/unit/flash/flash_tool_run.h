#pragma once
// Running a flash tool in-process with its output captured, and the fixture of
// the tool tests on simulated chips.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_mtd.h"
#include "support/scratch_dir.h"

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

// A scratch directory for the chips and their images, and the fake driver
// installed for the test.
class FakeMtdTest : public testing::Test {
 protected:
  testing_support::ScratchDir dir_;
  testing_support::FakeMtd mtd_;
  platform::ScopedDevices devices_{&mtd_};
};

}  // namespace flash_tests
