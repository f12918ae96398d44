#pragma once
// The words of a command line as the tool writes them for the shell.

#include <string>
#include <vector>

namespace testing_support {

// The words of a shell line made of plain words, backslash escapes and
// single-quoted parts (values quoted as frame::ShellQuote does).
std::vector<std::string> ShellWords(const std::string& text);

}  // namespace testing_support
