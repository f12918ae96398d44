#pragma once
// The secret that opens a signing key: the passphrase of an encrypted PEM key or the
// PIN of a token. It comes from a file or an environment variable named with
// --passin ("file:PATH", "env:NAME"), never from the command line itself, or, when
// none is named, from a question on the terminal; without a terminal the key is
// refused with a message that says how to give it.

#include <string>

namespace pkgtool {

// Where a question for a secret is asked.
class SecretPrompt {
 public:
  virtual ~SecretPrompt() = default;
  // false when there is no one to ask (no terminal).
  virtual bool CanAsk() const = 0;
  // The answer, without its line end. false when none was given.
  virtual bool Ask(const std::string& question, std::string* answer) = 0;
};

// The terminal of this process: asks without echo, only when standard input is a
// terminal.
SecretPrompt& TerminalPrompt();

struct KeyAccess {
  std::string passin;              // "file:PATH", "env:NAME"; empty: ask `prompt`
  SecretPrompt* prompt = nullptr;  // nullptr: never ask
};

// A secret that is wiped from memory when it ends.
class Secret {
 public:
  Secret() = default;
  ~Secret();
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  std::string& text() { return text_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Checks the form of a --passin value before anything is read. false with `error`.
bool CheckPassin(const std::string& passin, std::string* error);

// The secret `what` names ("the passphrase of the key k.pem", shown in the question
// and in the errors): the first line of the file, the variable's value, or the
// terminal's answer; never empty. false with `error` when it cannot be had.
bool ReadSecret(const KeyAccess& access, const std::string& what, Secret* secret, std::string* error);

}  // namespace pkgtool
