/*
 * Turns a text into one single-quoted shell word: it's becomes 'it'\''s', and empty text becomes
 * ''.
 */
#include "frame/shell_quote.h"

namespace frame {

std::string ShellQuote(std::string_view value) {
  std::string quoted;
  quoted.reserve(value.size() + 2);
  quoted += '\'';
  for (char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace frame
