#pragma once
// Fixture of the customisation tests: fake processes and clock, a scratch
// directory that stands for "/tmp", the update log opened there, the console captured.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "frame/log.h"
#include "support/fake_platform.h"

namespace customisation_test {

class CustomFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/customisation-test-XXXXXX";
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
  // The log without the line prefixes, so that messages can be compared whole.
  std::string LogMessages() const {
    std::string text = ReadText(LogPath());
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t open = text.find("2024-03-05 07:08:09[", at);
      if (open == std::string::npos) {
        out += text.substr(at);
        break;
      }
      out += text.substr(at, open - at);
      at = text.find(']', open) + 1;
    }
    return out;
  }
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
  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  static std::string Quoted(const std::string& path) { return "'" + path + "'"; }

  std::string dir_;
  bool capturing_ = false;
  testing_support::FakeProcesses processes_;
  testing_support::FakeClock clock_;
  platform::ScopedProcesses scoped_processes_{&processes_};
  platform::ScopedClock scoped_clock_{&clock_};
};

}  // namespace customisation_test
