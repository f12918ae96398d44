#include "support/shell_words.h"

namespace testing_support {

std::vector<std::string> ShellWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      std::size_t end = text.find('\'', i + 1);
      // An unclosed quote runs to the end of the text.
      if (end == std::string::npos) end = text.size();
      word += text.substr(i + 1, end - i - 1);
      i = end;
      // Set even for '', so an empty argument is kept.
      in_word = true;
    } else if (c == '\\' && i + 1 < text.size()) {
      word += text[++i];
      in_word = true;
    } else if (c == ' ') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

}  // namespace testing_support
