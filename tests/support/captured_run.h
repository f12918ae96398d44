#pragma once
// Fixture of tests whose code reports to the update log and the console: fake
// processes and clock, a scratch directory holding the update log, and the
// console captured from SetUp on.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "frame/log.h"
#include "support/fake_platform_test.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

namespace testing_support {

class CapturedRunTest : public FakePlatformTest {
 protected:
  void SetUp() override {
    frame::OpenUpdateLogAt(LogPath().c_str());
    ::testing::internal::CaptureStdout();
    capturing_ = true;
  }
  void TearDown() override {
    if (capturing_) ::testing::internal::GetCapturedStdout();
    frame::CloseUpdateLog();
  }

  std::string LogPath() const { return dir_ + "/update.log"; }
  std::string Log() const { return ReadText(LogPath()); }
  // Ends the capture and returns everything printed since SetUp.
  std::string Console() {
    capturing_ = false;
    return ::testing::internal::GetCapturedStdout();
  }
  static std::string ReadText(const std::string& path) { return ReadFileText(path); }
  // Writes `bytes` to path, making the folders it needs.
  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  ScratchDir scratch_;
  const std::string dir_ = scratch_.path();
  bool capturing_ = false;
};

}  // namespace testing_support
