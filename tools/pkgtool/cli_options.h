#pragma once
// The command line of pkgtool's commands: the option table each command declares,
// the parsed words, and the readers of the options several commands share. A
// problem with the words throws UsageError, which the command line reports with
// the exit status of bad input.

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keys.h"
#include "package/signature.h"

namespace pkgtool {

// The device profile of commands that are given none.
inline constexpr int kDefaultProfile = 9;

struct OptionSpec {
  const char* name;  // "--name" or "-o"
  bool takes_value;
  bool repeatable;
};

struct ParsedArgs {
  std::map<std::string, std::vector<std::string>> values;  // option -> values (flags: one "")
  std::vector<std::string> positional;
  // Number of positional words before "--"; all of them when there is none.
  std::size_t before_dashes = std::string::npos;
  FILE* err = stderr;  // warnings of a command that goes on

  bool Has(const std::string& name) const { return values.count(name) != 0; }
  std::string Get(const std::string& name, const std::string& fallback = "") const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second.back();
  }
  const std::vector<std::string>& All(const std::string& name) const {
    static const std::vector<std::string> kNone;
    auto it = values.find(name);
    return it == values.end() ? kNone : it->second;
  }
};

class UsageError {
 public:
  explicit UsageError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Parses argv[first..] against specs; false with the problem in *error.
bool Parse(const std::vector<OptionSpec>& specs, int argc, char** argv, int first, ParsedArgs* args,
           std::string* error);
// Decimal, or hexadecimal with 0x; the whole text must be the number.
bool ParseUnsigned(const std::string& text, uint64_t limit, uint64_t* value);
// "INDEX=VALUE" of a table entry: the index, with VALUE in *value.
int ParseIndexedValue(const std::string& option, const std::string& text, std::string* value);
// --profile N (a known profile), else kDefaultProfile.
int ProfileOf(const ParsedArgs& args);
// --layout N: a registered flash layout.
int LayoutOf(const ParsedArgs& args);
// --threads N: the scans' thread limit.
void ApplyThreads(const ParsedArgs& args);
// The passphrase or PIN of a signing key: --passin, else the terminal when there is one.
KeyAccess AccessOf(const ParsedArgs& args);
// A key given with --key must load: its problems are bad input, not a failed check.
void CheckKeyOption(const ParsedArgs& args);
// The one package file of the words.
std::string OnePackage(const ParsedArgs& args);
// The signature format an option names ("2", "fold"); the fold with its warning.
package::SignatureFormat SignFormatOption(const ParsedArgs& args, const std::string& option);
// A regular file this process can read.
bool ReadableFile(const std::string& path);
// The option's value, when it is given.
std::optional<std::string> OptionalText(const ParsedArgs& args, const std::string& option);

}  // namespace pkgtool
