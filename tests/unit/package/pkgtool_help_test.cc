// Every command's help names each option the command takes, and takes each option
// its help names: the manual page and the completion are made from the same texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include "pkgtool/cli.h"

namespace {

TEST(PkgtoolHelpTest, EveryOptionIsInTheHelpAndEveryOptionOfTheHelpIsTaken) {
  const std::regex option_word("(^|[^-A-Za-z])(--?[a-z][a-z0-9-]*)");
  for (const pkgtool::CommandHelp& command : pkgtool::CommandHelps()) {
    std::set<std::string> named;
    for (auto it = std::sregex_iterator(command.help.begin(), command.help.end(), option_word);
         it != std::sregex_iterator(); ++it) {
      named.insert((*it)[2]);
    }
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
