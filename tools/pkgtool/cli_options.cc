/*
 * Turns the raw words of a command into ParsedArgs, and the texts in it into checked numbers,
 * formats and key settings. Parse runs first and judges only the form of the options, reporting a
 * mistake through `error`. The helpers that take ParsedArgs read its result later, when a command
 * asks, and those that find a bad value throw UsageError, which RunPkgtool prints.
 */
#include "cli_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "frame/device_profile.h"
#include "package/integrity.h"
#include "package/package_layout.h"
#include "package_builder.h"
#include "platform/file_io.h"
#include "profile_roles.h"

namespace pkgtool {

bool Parse(const std::vector<OptionSpec>& specs, int argc, char** argv, int first, ParsedArgs* args,
           std::string* error) {
  for (int i = first; i < argc; ++i) {
    std::string word = argv[i];
    // Everything after "--" is positional, even with a leading dash; before_dashes marks where
    // those words begin.
    if (word == "--") {
      args->before_dashes = args->positional.size();
      for (++i; i < argc; ++i) args->positional.push_back(argv[i]);
      break;
    }
    // A lone "-" and an empty word count as positional.
    if (word.size() < 2 || word[0] != '-') {
      args->positional.push_back(word);
      continue;
    }
    std::optional<std::string> inline_value;
    // Only long options split, at the first "=": "--entry=3=a.bin" gives --entry and "3=a.bin",
    // while "-o=x" is looked up whole and not found.
    if (std::size_t eq = word.find('='); word.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = word.substr(eq + 1);
      word = word.substr(0, eq);
    }
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& s : specs) {
      if (word == s.name) spec = &s;
    }
    if (spec == nullptr) {
      *error = "unknown option " + word;
      return false;
    }
    std::string value;
    if (spec->takes_value) {
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < argc) {
        // The next word is taken whatever it looks like, so "--key --json" makes "--json" the key.
        value = argv[++i];
      } else {
        *error = "option " + word + " needs a value";
        return false;
      }
    } else if (inline_value) {
      *error = "option " + word + " takes no value";
      return false;
    }
    if (!spec->repeatable && args->Has(word)) {
      *error = "option " + word + " is given twice";
      return false;
    }
    // A flag stores an empty string, so it too leaves an entry under its name.
    args->values[word].push_back(value);
  }
  return true;
}

bool ParseUnsigned(const std::string& text, uint64_t limit, uint64_t* value) {
  // strtoull would accept "-1" and wrap it to 18446744073709551615.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  // strtoull sets errno on overflow but does not clear it, so an older error would look like one.
  errno = 0;
  char* end = nullptr;
  // Base 0 reads "0x10" as 16 and "010" as octal 8.
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || parsed > limit) return false;
  *value = parsed;
  return true;
}

int ParseIndexedValue(const std::string& option, const std::string& text, std::string* value) {
  // The first "=" ends the index: "3=a=b" gives index 3 and value "a=b", and "3=" gives an empty
  // value.
  const std::size_t eq = text.find('=');
  uint64_t index = 0;
  if (eq == std::string::npos || !ParseUnsigned(text.substr(0, eq), kMaxTableEntries - 1, &index)) {
    throw UsageError(option + " takes INDEX=VALUE with INDEX from 0 to " + std::to_string(kMaxTableEntries - 1) +
                     ", not \"" + text + "\"");
  }
  *value = text.substr(eq + 1);
  return static_cast<int>(index);
}

// The default is looked up like a given number, so an unknown id does not get past this function.
int ProfileOf(const ParsedArgs& args) {
  uint64_t id = kDefaultProfile;
  if (args.Has("--profile") && !ParseUnsigned(args.Get("--profile"), 1000, &id)) {
    throw UsageError("--profile takes a profile number, not \"" + args.Get("--profile") + "\"");
  }
  ProfileRoles roles;
  if (!RolesOfProfile(static_cast<int>(id), &roles)) throw UsageError("unknown device profile " + std::to_string(id));
  return static_cast<int>(id);
}

// Has to run before the package is scanned; without the option the limit stays as it was.
void ApplyThreads(const ParsedArgs& args) {
  if (!args.Has("--threads")) return;
  uint64_t threads = 0;
  if (!ParseUnsigned(args.Get("--threads"), 256, &threads) || threads == 0) {
    throw UsageError("--threads takes a number from 1 to 256");
  }
  package::SetScanThreadLimit(static_cast<unsigned>(threads));
}

KeyAccess AccessOf(const ParsedArgs& args) {
  KeyAccess access;
  access.prompt = &TerminalPrompt();
  if (!args.Has("--passin")) return access;
  access.passin = args.Get("--passin");
  std::string error;
  if (!CheckPassin(access.passin, &error)) throw UsageError(error);
  return access;
}

// Loads the key just to report one that cannot be loaded; the key is dropped on return.
void CheckKeyOption(const ParsedArgs& args) {
  if (!args.Has("--key")) return;
  LoadedKey key;
  std::string error;
  if (!LoadKey(args.Get("--key"), &key, &error)) throw UsageError(error);
}

// Words after "--" count too, so "-- -x.bin" names a package that starts with a dash.
std::string OnePackage(const ParsedArgs& args) {
  if (args.positional.size() != 1) throw UsageError("give exactly one package file");
  return args.positional[0];
}

int LayoutOf(const ParsedArgs& args) {
  uint64_t layout = 0;
  // The limit of 1000 keeps the number within int32_t before the cast, which runs only once
  // parsing succeeded.
  if (!ParseUnsigned(args.Get("--layout"), 1000, &layout) ||
      frame::FindLayout(static_cast<int32_t>(layout)) == nullptr) {
    throw UsageError("--layout takes a known flash layout number, not \"" + args.Get("--layout") + "\"");
  }
  return static_cast<int>(layout);
}

package::SignatureFormat SignFormatOption(const ParsedArgs& args, const std::string& option) {
  // The option's name is a parameter because build spells it --sign-format and sign spells it
  // --format.
  if (!args.Has(option) || args.Get(option) == "2") return package::SignatureFormat::kFormat2;
  if (args.Get(option) != "fold")
    throw UsageError(option + " " + args.Get(option) + ": the format is \"2\" or \"fold\"");
  std::fprintf(args.err,
               "pkgtool: warning: the fold signature can be forged; boards refuse it unless built with the "
               "migration option (docs/signature.md)\n");
  return package::SignatureFormat::kFold;
}

bool ReadableFile(const std::string& path) {
  const auto facts = platform::FactsAt(path.c_str());
  // Tested before opening, because fopen on a named pipe could wait for a writer and a directory
  // may open for reading.
  if (!facts || !facts->regular()) return false;
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

std::optional<std::string> OptionalText(const ParsedArgs& args, const std::string& option) {
  // An option left out gives nullopt, while "--board-type=" gives an empty string, which counts as
  // a given fact.
  if (!args.Has(option)) return std::nullopt;
  return args.Get(option);
}

}  // namespace pkgtool
