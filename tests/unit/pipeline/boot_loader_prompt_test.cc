/*
 * Runs the boot loader confirmation prompt against a scripted terminal instead of a real one.
 * Bytes come from a string, and the local flags of each attribute change are recorded, so a test
 * can check the result, the echoed text and the terminal state. The helper that asks the question
 * installs the script for one call and captures standard output around it.
 */
#include "pipeline/boot_loader_prompt.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/services.h"

namespace pipeline {
namespace {

class ScriptedTerminal : public platform::Terminal {
 public:
  explicit ScriptedTerminal(std::string input, bool terminal = true) : input_(std::move(input)), terminal_(terminal) {}
  // Starts with echo on, so that switching it off and restoring it both show up in the recorded
  // flags. A false return plays an input that is not a terminal.
  bool GetAttributes(termios* attributes) override {
    *attributes = termios{};
    attributes->c_lflag = ECHO | ECHONL | ICANON;
    return terminal_;
  }
  bool SetAttributes(const termios& attributes) override {
    applied.push_back(attributes.c_lflag);
    return true;
  }
  int ReadByte() override {
    if (at_ >= input_.size()) return -1;
    // Without the cast, a byte such as 0xFF could come out as -1 where char is signed and pass for
    // the end of input.
    return static_cast<unsigned char>(input_[at_++]);
  }
  std::vector<tcflag_t> applied;

 private:
  std::string input_;
  std::size_t at_ = 0;
  bool terminal_;
};

struct Answer {
  int result;
  std::string console;
};

Answer Confirm(const std::string& input, bool terminal = true) {
  ScriptedTerminal scripted(input, terminal);
  platform::ScopedTerminal scoped(&scripted);
  ::testing::internal::CaptureStdout();
  int result = ConfirmBootLoaderUpdate();
  return {result, ::testing::internal::GetCapturedStdout()};
}

TEST(BootLoaderPromptTest, OnlyLowerCaseYesOrYGoesOn) {
  struct Case {
    std::string input;
    int result;
  } cases[] = {
      {"y\r", 0},
      {"yes\r", 0},
      {"Y\r", -1},
      {"n\r", -1},
      {"\r", -1},
      {"yes please\r", -1},
      {"y\x1b[A\r", 0},  // an arrow key leaves no trace
      {"y\x1b[B\x1b[C\x1b[D\r", 0},
      {"x\by\r", 0},       // backspace editing
      {"\b\by\r", 0},      // backspace at the start is ignored
      {"y\ne\x7fs\r", 0},  // line feed and delete are ignored: "yes"
      {"n\ro", -1},        // the answer ends at the carriage return
      {"y[\r", 0},         // "[" is never stored
      {"y", -1},           // end of input before the carriage return
      {"", -1},
      {std::string(600, 'y') + "\r", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Confirm(c.input).result, c.result) << ::testing::PrintToString(c.input);
  }
}

// The backspace is echoed as "\b \b": step back, blank out the x, step back again. The closing
// carriage return is not echoed.
TEST(BootLoaderPromptTest, PromptAndEcho) {
  Answer answer = Confirm("x\byes\r");
  EXPECT_EQ(answer.console,
            "\r\nplease make sure the device will not be powered off or rebooted while updating!"
            "\r\nplease confirm (y/n):x\b \byes");
  EXPECT_EQ(answer.result, 0);
}

TEST(BootLoaderPromptTest, LongAnswersAreKeptTo511Characters) {
  char answer[kAnswerBufferSize];
  ScriptedTerminal scripted(std::string(600, 'a') + "\r");
  platform::ScopedTerminal scoped(&scripted);
  ::testing::internal::CaptureStdout();
  // An overlong answer is cut, not failed: 600 characters leave 511 plus the terminating zero, so
  // the buffer needs at least 512 bytes.
  EXPECT_TRUE(ReadAnswerLine(answer));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::string(answer), std::string(511, 'a'));
}

TEST(BootLoaderPromptTest, AttributesAreRestoredAndWithoutATerminalTheAnswerStillCounts) {
  ScriptedTerminal scripted("y\r");
  {
    // The inner block ends this installation before Confirm installs its own terminal below.
    platform::ScopedTerminal scoped(&scripted);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ConfirmBootLoaderUpdate(), 0);
    ::testing::internal::GetCapturedStdout();
  }
  ASSERT_EQ(scripted.applied.size(), 3u);
  EXPECT_EQ(scripted.applied[0] & (ECHO | ECHONL), 0u);                           // echo off
  EXPECT_EQ(scripted.applied[2], static_cast<tcflag_t>(ECHO | ECHONL | ICANON));  // restored
  EXPECT_EQ(Confirm("y\r", false).result, 0);
}

}  // namespace
}  // namespace pipeline
