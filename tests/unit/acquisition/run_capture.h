#pragma once
// Fixture of the transfer and package head tests: fake processes and clock, the
// update log opened in a scratch directory, and the console captured.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "frame/log.h"
#include "support/fake_platform.h"

namespace acquisition_test {

class RunCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/acquisition-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    frame::OpenUpdateLogAt(LogPath().c_str());
    ::testing::internal::CaptureStdout();
    capturing_ = true;
  }
  void TearDown() override {
    if (capturing_) ::testing::internal::GetCapturedStdout();
    frame::CloseUpdateLog();
    std::filesystem::remove_all(dir_);
  }

  std::string LogPath() const { return dir_ + "/update.log"; }
  std::string Log() const { return ReadText(LogPath()); }
  // Ends the capture and returns everything printed since SetUp.
  std::string Console() {
    capturing_ = false;
    return ::testing::internal::GetCapturedStdout();
  }
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void WriteFile(const std::string& path, const std::string& bytes) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  std::string dir_;
  bool capturing_ = false;
  testing_support::FakeProcesses processes_;
  testing_support::FakeClock clock_;
  platform::ScopedProcesses scoped_processes_{&processes_};
  platform::ScopedClock scoped_clock_{&clock_};
};

}  // namespace acquisition_test
