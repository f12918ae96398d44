/*
 * Obtains the secret that opens a signing key and keeps it in a Secret, which wipes its text when
 * it ends. ReadSecret tries the sources in a fixed order: a file, an environment variable, then
 * the prompt, which is used only when no --passin value was given. A named source that fails is an
 * error and does not fall back to a question. CheckPassin tests only the form of the value, so a
 * caller can refuse a bad one before any work starts.
 */
#include "key_access.h"

#include <openssl/crypto.h>
#include <openssl/ui.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace pkgtool {
namespace {

constexpr std::size_t kMaxSecret = 1024;

class Terminal : public SecretPrompt {
 public:
  bool CanAsk() const override { return ::isatty(STDIN_FILENO) == 1; }
  bool Ask(const std::string& question, std::string* answer) override {
    // The extra byte is for the terminator, so an answer may have up to kMaxSecret characters.
    std::vector<char> buffer(kMaxSecret + 1, '\0');
    // The last argument turns off the second, confirming question; a result of 0 means success.
    const int read = UI_UTIL_read_pw_string(buffer.data(), static_cast<int>(buffer.size()), question.c_str(), 0);
    if (read == 0) answer->assign(buffer.data());
    // Wiped on failure too, since a broken-off answer may already be in the buffer.
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return read == 0;
  }
};

const char kPassinForms[] = "--passin takes file:PATH or env:NAME";

}  // namespace

SecretPrompt& TerminalPrompt() {
  // Lives until the process ends, so a KeyAccess may keep its address.
  static Terminal terminal;
  return terminal;
}

Secret::~Secret() {
  if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
}

bool CheckPassin(const std::string& passin, std::string* error) {
  // The size test refuses a bare "file:" with no path after it.
  if (passin.rfind("file:", 0) == 0 && passin.size() > 5) return true;
  if (passin.rfind("env:", 0) == 0 && passin.size() > 4) return true;
  if (passin.rfind("pass:", 0) == 0) {
    *error = std::string(kPassinForms) + ", not pass: (a secret on the command line is seen by every user)";
  } else {
    *error = std::string(kPassinForms) + ", not \"" + passin + "\"";
  }
  return false;
}

bool ReadSecret(const KeyAccess& access, const std::string& what, Secret* secret, std::string* error) {
  std::string& text = secret->text();
  if (access.passin.rfind("file:", 0) == 0) {
    const std::string path = access.passin.substr(5);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      *error = "cannot read the file " + path + " that --passin names for " + what + ": " + std::strerror(errno);
      return false;
    }
    std::getline(in, text);
    // getline removes only the newline, so a file with "abc\r\n" would otherwise give a secret
    // ending in a carriage return.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) {
      *error = "the file " + path + " that --passin names for " + what + " has an empty first line";
      return false;
    }
    return true;
  }
  if (access.passin.rfind("env:", 0) == 0) {
    const std::string name = access.passin.substr(4);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') {
      *error = "the environment variable " + name + " that --passin names for " + what + " is " +
               (value == nullptr ? "not set" : "empty");
      return false;
    }
    text = value;
    return true;
  }
  // Both valid forms have returned above, so this call can only fail and supplies the message.
  if (!access.passin.empty()) return CheckPassin(access.passin, error);
  if (access.prompt == nullptr || !access.prompt->CanAsk()) {
    *error =
        what + " is needed and there is no terminal to ask on: give it with --passin file:PATH or --passin env:NAME";
    return false;
  }
  if (!access.prompt->Ask("Enter " + what + ": ", &text) || text.empty()) {
    *error = "nothing was given for " + what;
    return false;
  }
  return true;
}

}  // namespace pkgtool
