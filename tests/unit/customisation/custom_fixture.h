#pragma once
// Fixture of the customisation tests: fake processes and clock, a scratch
// directory that stands for "/tmp", the update log opened there, the console captured.

#include <cstddef>
#include <string>

#include "support/captured_run.h"

namespace customisation_test {

class CustomFixture : public testing_support::CapturedRunTest {
 protected:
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
  static std::string Quoted(const std::string& path) { return "'" + path + "'"; }
};

}  // namespace customisation_test
