// Every command's help names each option the command takes, and takes each option
// its help names: the manual page and the completion are made from the same texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>

#include "pkgtool/cli.h"

namespace {

bool IsLower(char c) {
  return c >= 'a' && c <= 'z';
}

bool IsLetter(char c) {
  return IsLower(c) || (c >= 'A' && c <= 'Z');
}

// The option words of a help text: "-" or "--", a lower-case letter, then lower-case
// letters, digits and dashes, at the start of the text or after a character that is
// neither a letter nor a dash.
std::set<std::string> OptionWords(const std::string& text) {
  std::set<std::string> words;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '-' || (i > 0 && (text[i - 1] == '-' || IsLetter(text[i - 1])))) continue;
    std::size_t end = i + 1;
    if (end < text.size() && text[end] == '-') ++end;
    if (end >= text.size() || !IsLower(text[end])) continue;
    while (end < text.size() && (IsLower(text[end]) || (text[end] >= '0' && text[end] <= '9') || text[end] == '-')) {
      ++end;
    }
    words.insert(text.substr(i, end - i));
    i = end - 1;
  }
  return words;
}

TEST(PkgtoolHelpTest, EveryOptionIsInTheHelpAndEveryOptionOfTheHelpIsTaken) {
  for (const pkgtool::CommandHelp& command : pkgtool::CommandHelps()) {
    const std::set<std::string> named = OptionWords(command.help);
    for (const std::string& option : command.options) {
      EXPECT_EQ(named.count(option), 1U) << command.name << " --help does not list " << option;
    }
    for (const std::string& word : named) {
      if (word.rfind("--", 0) != 0) continue;  // "-check", "-force": the board's words
      const bool taken = std::find(command.options.begin(), command.options.end(), word) != command.options.end();
      EXPECT_TRUE(taken || word == "--help") << command.name << " --help names " << word << ", which it does not take";
    }
  }
}

TEST(PkgtoolHelpTest, TheCheckHelpListsTheComponentWords) {
  for (const pkgtool::CommandHelp& command : pkgtool::CommandHelps()) {
    if (command.name != "check") continue;
    for (const char* word : {"uImage", "program", "u-boot.bin", "slaveprogram", "tvconfig.img", "all"}) {
      const bool listed = command.help.find(std::string(" ") + word + ",") != std::string::npos ||
                          command.help.find(std::string(" ") + word + ".") != std::string::npos;
      EXPECT_TRUE(listed) << word;
    }
    return;
  }
  FAIL() << "no check command";
}

}  // namespace
