#pragma once
// The one shell-quoting helper: every value from outside (command line, package,
// device files) that goes into a shell command goes through it, so that the shell
// sees it as exactly one argument whatever characters it holds.

#include <string>
#include <string_view>

namespace frame {

// 'value' in single quotes, each embedded single quote written as '\''.
std::string ShellQuote(std::string_view value);

}  // namespace frame
