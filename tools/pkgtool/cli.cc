#include "cli.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "build_config.h"
#include "check_command.h"
#include "detached_signature.h"
#include "encrypt_command.h"
#include "facts/board_facts.h"
#include "frame/device_profile.h"
#include "frame/update_request.h"
#include "json_writer.h"
#include "keys.h"
#include "package/integrity.h"
#include "package_builder.h"
#include "package_check.h"
#include "package_warnings.h"
#include "target_arch.h"

namespace pkgtool {
namespace {

constexpr int kDefaultProfile = 9;

// ---- Option parsing ------------------------------------------------------------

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

bool Parse(const std::vector<OptionSpec>& specs, int argc, char** argv, int first, ParsedArgs* args,
           std::string* error) {
  for (int i = first; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--") {
      args->before_dashes = args->positional.size();
      for (++i; i < argc; ++i) args->positional.push_back(argv[i]);
      break;
    }
    if (word.size() < 2 || word[0] != '-') {
      args->positional.push_back(word);
      continue;
    }
    std::optional<std::string> inline_value;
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
    args->values[word].push_back(value);
  }
  return true;
}

// Decimal, or hexadecimal with 0x; the whole text must be the number.
bool ParseUnsigned(const std::string& text, uint64_t limit, uint64_t* value) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || parsed > limit) return false;
  *value = parsed;
  return true;
}

int ParseIndexedValue(const std::string& option, const std::string& text, std::string* value) {
  const std::size_t eq = text.find('=');
  uint64_t index = 0;
  if (eq == std::string::npos || !ParseUnsigned(text.substr(0, eq), kMaxTableEntries - 1, &index)) {
    throw UsageError(option + " takes INDEX=VALUE with INDEX from 0 to " + std::to_string(kMaxTableEntries - 1) +
                     ", not \"" + text + "\"");
  }
  *value = text.substr(eq + 1);
  return static_cast<int>(index);
}

int ProfileOf(const ParsedArgs& args) {
  uint64_t id = kDefaultProfile;
  if (args.Has("--profile") && !ParseUnsigned(args.Get("--profile"), 1000, &id)) {
    throw UsageError("--profile takes a profile number, not \"" + args.Get("--profile") + "\"");
  }
  ProfileRoles roles;
  if (!RolesOfProfile(static_cast<int>(id), &roles)) throw UsageError("unknown device profile " + std::to_string(id));
  return static_cast<int>(id);
}

void ApplyThreads(const ParsedArgs& args) {
  if (!args.Has("--threads")) return;
  uint64_t threads = 0;
  if (!ParseUnsigned(args.Get("--threads"), 256, &threads) || threads == 0) {
    throw UsageError("--threads takes a number from 1 to 256");
  }
  package::SetScanThreadLimit(static_cast<unsigned>(threads));
}

// The passphrase or PIN of a signing key: --passin, else the terminal when there is one.
KeyAccess AccessOf(const ParsedArgs& args) {
  KeyAccess access;
  access.prompt = &TerminalPrompt();
  if (!args.Has("--passin")) return access;
  access.passin = args.Get("--passin");
  std::string error;
  if (!CheckPassin(access.passin, &error)) throw UsageError(error);
  return access;
}

// A key given with --key must load: its problems are bad input, not a failed check.
void CheckKeyOption(const ParsedArgs& args) {
  if (!args.Has("--key")) return;
  LoadedKey key;
  std::string error;
  if (!LoadKey(args.Get("--key"), &key, &error)) throw UsageError(error);
}

std::string OnePackage(const ParsedArgs& args) {
  if (args.positional.size() != 1) throw UsageError("give exactly one package file");
  return args.positional[0];
}

// ---- Help ------------------------------------------------------------------------

const char kMainHelp[] =
    "Usage: pkgtool COMMAND [options]\n"
    "Makes and examines firmware packages (\"Program.bin\") with the board's own checks.\n"
    "\n"
    "Commands:\n"
    "  build    make a package from component images\n"
    "  sign     sign a package with an RSA private key\n"
    "  pubkey   print the board's \"/.pub_key\" text for a key\n"
    "  message  write the message to sign of a package, for a signature made elsewhere\n"
    "  attach   put a signature made elsewhere into a package, once it verifies\n"
    "  inspect  show head fields, boards, table, CRC and signature status\n"
    "  decrypt  decrypt an encrypted package in place as the board does\n"
    "  verify   run the board's CRC and signature checks\n"
    "  check    tell what a board with given facts does with a package\n"
    "  report   write the page of a rehearsal on the simulated board\n"
    "\n"
    "\n"
    "\"pkgtool COMMAND --help\" describes a command; \"pkgtool --version\" names this build.\n"
    "Exit status: 0 success, 1 a check failed (verify), 2 bad usage or input; check\n"
    "ends with the board's own status (check --help).\n";

const char kBuildHelp[] =
    "Usage: pkgtool build -o PACKAGE [options]\n"
    "Makes a firmware package. Component data starts at byte 4096, each component at a\n"
    "multiple of 4096 with at least 16 bytes after the one before; the package CRC goes\n"
    "into head field 3.\n"
    "\n"
    "Head text (fields 0 to 5, separated by \"$\"; none may contain \"$\"):\n"
    "  --inner-version TEXT    field 0, up to 128 characters\n"
    "  --aux-text TEXT         field 1, up to 32 characters\n"
    "  --pub-version TEXT      field 2, up to 128 characters\n"
    "  --key-text TEXT         field 4, up to 128 characters\n"
    "  --marker TEXT           field 5, up to 16 characters (\"ECI\": encrypted components)\n"
    "  --board NAME            a compatible board type; repeat for each (up to 19\n"
    "                          characters each, at most 64)\n"
    "\n"
    "Components, placed at the entry indices the profile gives them:\n"
    "  --boot-loader FILE      --config FILE      --kernel FILE\n"
    "  --program FILE          --update-tool FILE --custom FILE (customisation archive)\n"
    "  --entry INDEX=FILE      any other entry by index\n"
    "  --name INDEX=NAME       FileName of an entry (default: the file's base name)\n"
    "  --flash-offset INDEX=N  FlashOffset of an entry (decimal or 0x...; default 0, or\n"
    "                          on a NOR profile with --layout the chip address of the\n"
    "                          boot loader, kernel and program partitions)\n"
    "\n"
    "Table and signature:\n"
    "  --profile ID            device profile of the entry indices (default 9)\n"
    "  --layout N              flash layout of a NOR board (chip addresses)\n"
    "  --arch NAME             the board's architecture (armhf, armel, arm64, x86_64,\n"
    "                          i386): the update tool must be a program for it\n"
    "  --count N               table entries (default: what the profile and the\n"
    "                          components need; at most 14 fit before byte 4096)\n"
    "  --sign KEY              sign with an RSA private key (PEM, up to 4096 bits, or\n"
    "                          a pkcs11: URI of a key on a token)\n"
    "  --passin SOURCE         the key's passphrase or the token's PIN: file:PATH (its\n"
    "                          first line) or env:NAME (default: asked on the terminal)\n"
    "  --sign-format FORMAT    \"2\" (default) or \"fold\", the old format, which can be\n"
    "                          forged: only for boards that still need it\n"
    "  --encrypt               store the boot loader, kernel and program encrypted\n"
    "                          (sets the marker \"ECI\")\n"
    "  --verbose               show the messages of the board's functions on stderr\n"
    "  --version-file FILE     a board's \"/program/.version\", to warn of a downgrade\n"
    "                          that board would install without comparing versions\n"
    "\n"
    "Warnings on stderr name the image or field where a board would refuse the package\n"
    "or install it to its harm: no --board, no image, a version outside the board's\n"
    "grammar, an update tool that is no ARM or host executable, an image larger than\n"
    "its partition in the layout (--layout, else the profile's), a downgrade. An\n"
    "output that is one of the inputs is refused.\n";

const char kSignHelp[] =
    "Usage: pkgtool sign --key KEY [--passin SOURCE] [--format FORMAT] PACKAGE\n"
    "Signs PACKAGE in place with the RSA private key KEY (PEM, up to 4096 bits); the\n"
    "signature goes into bytes 1536 to 2047, the rest of the block zero.\n"
    "KEY may be a PKCS #11 URI (pkcs11:token=LABEL;object=LABEL[?module-path=PATH]):\n"
    "the key stays on its token and signs there, through OpenSSL's PKCS #11 engine.\n"
    "  --passin SOURCE  the passphrase of an encrypted KEY or the PIN of its token:\n"
    "                   file:PATH (the file's first line) or env:NAME (a variable);\n"
    "                   without it the terminal is asked, and without a terminal the\n"
    "                   key is refused\n"
    "  --format 2       (default) RSASSA-PKCS1-v1_5 with SHA-256 over the piece list M\n"
    "                   (docs/signature.md)\n"
    "  --format fold    the old fold of the pieces' SHA-256 values, signed raw: it can\n"
    "                   be forged, and boards refuse it unless built with the\n"
    "                   migration option\n"
    "  --verbose        show the messages of the board's functions on stderr\n";

const char kPubkeyHelp[] =
    "Usage: pkgtool pubkey --key KEY [--passin SOURCE] [-o FILE]\n"
    "Prints the board's \"/.pub_key\" text for KEY (a PEM private or public RSA key, or\n"
    "a pkcs11: URI; --passin as for sign):\n"
    "the modulus line, then the exponent line, in hexadecimal.\n";

const char kMessageHelp[] =
    "Usage: pkgtool message -o FILE PACKAGE\n"
    "Writes the message a signature of PACKAGE signs (\"PKGSIG-2\", the package length as\n"
    "64-bit little endian, the SHA-256 value of each 262144-byte piece with bytes 1536\n"
    "to 2047 read as zeros) to FILE (\"-\": standard output), for a key that signs\n"
    "elsewhere, e.g.: openssl dgst -sha256 -sign key.pem -out sig FILE\n"
    "  --verbose        show the messages of the board's functions on stderr\n";

const char kAttachHelp[] =
    "Usage: pkgtool attach --key KEY --signature SIG PACKAGE\n"
    "Writes the signature in the file SIG (raw, as many bytes as the key's modulus:\n"
    "RSASSA-PKCS1-v1_5 with SHA-256 over the message of \"pkgtool message\") into bytes\n"
    "1536 to 2047 of PACKAGE, once it verifies with KEY (PEM key or a \"/.pub_key\"\n"
    "file). A signature that does not verify writes nothing and says why.\n"
    "  --verbose        show the messages of the board's functions on stderr\n";

const char kInspectHelp[] =
    "Usage: pkgtool inspect [--key KEY] [--profile ID] [--json] PACKAGE\n"
    "Shows the head fields, the compatible boards, the sub-image table with the role\n"
    "the profile gives each entry, the CRC status and, with --key (PEM key or a\n"
    "\"/.pub_key\" file), the signature status.\n"
    "  --json                  machine-readable output\n"
    "  --threads N             threads of the package scans\n"
    "  --verbose               show the messages of the board's functions on stderr\n";

const char kVerifyHelp[] =
    "Usage: pkgtool verify [--key KEY] [--json] PACKAGE\n"
    "Runs the board's checks: the package CRC against head field 3 and, with --key (PEM\n"
    "key or a \"/.pub_key\" file), the signature of either format, saying which (\"2\",\n"
    "or \"fold\", the old format, which can be forged and which boards refuse unless\n"
    "built with the migration option). Exit status 0 when every check passed, 1 when\n"
    "one failed.\n"
    "  --json                  machine-readable output\n"
    "  --threads N             threads of the package scans\n"
    "  --verbose               show the messages of the board's functions on stderr\n";

const char kCheckHelp[] =
    "Usage: pkgtool check PACKAGE [--board-type T] [--version-file FILE]\n"
    "         [--uboot-revision R] [--pub-key FILE] [--profile N] [--layout N]\n"
    "         [--json] [--html FILE] [-- WORD...]\n"
    "Runs the board's own decisions on PACKAGE for \"update -local DIR WORD...\" (default\n"
    "\"all\"; component words, -check, -force, -wait): head, CRC, signature, compatible\n"
    "boards, versions, component groups and the forced boot loader rules, through the\n"
    "first pass and the relaunched second passes. Prints the exit status the board\n"
    "would end with, its messages for these decisions and the flash writes in order.\n"
    "A fact left out is what a board without it sees.\n"
    "  --board-type T          the board's \"/proc/board_type\" (default: \"Unknown\")\n"
    "  --uboot-revision R      the board's \"/proc/uboot_rev\" (default: \"Unknown\")\n"
    "  --version-file FILE     the board's \"/program/.version\" (default: none)\n"
    "  --pub-key FILE          the board's \"/.pub_key\" (or a PEM key; default: none)\n"
    "  --profile N, --layout N device profile and flash layout (default: the build's)\n"
    "  --json                  machine-readable output\n"
    "  --html FILE             a page with the flash map of the planned writes\n"
    "  --threads N             threads of the package scans\n"
    "  --verbose               show the messages of the board's functions on stderr\n"
    "Exit status: the board's own: 0 accepted; 249 not newer than the board's version\n"
    "(or no version file), 248 board not compatible, 243 refused pair of inner\n"
    "versions, 247 CRC mismatch, 244 signature refused or missing, 255 head, table or\n"
    "signature unreadable or a step failed; 2 bad usage or input. A shell shows 243\n"
    "to 255 as it shows a signal's 128+N: they are the board's codes, not signals.\n"
    "Component words:";

const char kReportHelp[] =
    "Usage: pkgtool report FOLDER\n"
    "Writes FOLDER/report.html, the page of a rehearsal on the simulated board, from\n"
    "FOLDER/report.tsv and FOLDER/console.txt (scripts/rehearse.sh makes them).\n";

// check --help with the component words of the board's request parser.
const std::string& CheckHelp() {
  static const std::string text = [] {
    std::string help = kCheckHelp;
    std::size_t column = std::strlen("Component words:");
    const std::string words = frame::ComponentWordList() + ".";
    for (std::size_t at = 0; at < words.size();) {
      std::size_t end = words.find(' ', at);
      if (end == std::string::npos) end = words.size();
      const std::string word = words.substr(at, end - at);
      if (column + 1 + word.size() > 80) {
        help += "\n ";
        column = 1;
      }
      help += " " + word;
      column += 1 + word.size();
      at = end + 1;
    }
    return help + "\n";
  }();
  return text;
}

// ---- Commands --------------------------------------------------------------------

bool ReadableFile(const std::string& path);
std::optional<std::string> OptionalText(const ParsedArgs& args, const std::string& option);

// --layout N: a registered flash layout.
int LayoutOf(const ParsedArgs& args) {
  uint64_t layout = 0;
  if (!ParseUnsigned(args.Get("--layout"), 1000, &layout) ||
      frame::FindLayout(static_cast<int32_t>(layout)) == nullptr) {
    throw UsageError("--layout takes a known flash layout number, not \"" + args.Get("--layout") + "\"");
  }
  return static_cast<int>(layout);
}

// A NOR board copies the boot loader, kernel and program images onto the whole
// chip at their FlashOffset, so an image left at offset 0 would land where the
// boot loader lives. With --layout the offsets not given by --flash-offset are the
// chip addresses of the layout's partitions; without it each is warned about.
void FillNorFlashOffsets(const ParsedArgs& args, const ProfileRoles& roles, const std::vector<int>& given,
                         BuildSpec* spec) {
  const frame::DeviceProfile* profile = FindProfile(spec->profile_id);
  if (profile == nullptr || profile->storage_kind != frame::kStorageNor) return;
  const frame::FlashLayout* layout = args.Has("--layout") ? frame::FindLayout(LayoutOf(args)) : nullptr;
  const struct {
    Role role;
    int row;
  } images[] = {{Role::kBootLoader, frame::kRowBootLoader},
                {Role::kKernel, frame::kRowKernel},
                {Role::kProgram, frame::kRowProgram}};
  for (const auto& image : images) {
    const int index = roles.IndexOf(image.role);
    if (index < 0 || std::find(given.begin(), given.end(), index) != given.end()) continue;
    for (ComponentSource& component : spec->components) {
      if (component.index != index) continue;
      if (layout != nullptr) {
        component.flash_offset = static_cast<uint32_t>((*layout)[image.row].offset);
      } else {
        std::fprintf(args.err,
                     "pkgtool build: warning: profile %d writes the %s image onto the whole chip at its flash offset, "
                     "which is 0; give --layout N or --flash-offset %d=ADDRESS\n",
                     spec->profile_id, RoleName(image.role), index);
      }
    }
  }
}

// The signature format an option names ("2", "fold"); the fold with its warning.
package::SignatureFormat SignFormatOption(const ParsedArgs& args, const std::string& option) {
  if (!args.Has(option) || args.Get(option) == "2") return package::SignatureFormat::kFormat2;
  if (args.Get(option) != "fold")
    throw UsageError(option + " " + args.Get(option) + ": the format is \"2\" or \"fold\"");
  std::fprintf(args.err,
               "pkgtool: warning: the fold signature can be forged; boards refuse it unless built with the "
               "migration option (docs/signature.md)\n");
  return package::SignatureFormat::kFold;
}

int Build(const ParsedArgs& args, FILE* out) {
  if (!args.positional.empty()) throw UsageError("unexpected argument " + args.positional[0]);
  if (!args.Has("-o")) throw UsageError("give the output package with -o PACKAGE");
  BuildSpec spec;
  spec.profile_id = ProfileOf(args);
  spec.head.inner_version = args.Get("--inner-version");
  spec.head.aux_text = args.Get("--aux-text");
  spec.head.pub_version = args.Get("--pub-version");
  spec.head.key_text = args.Get("--key-text");
  spec.head.marker = args.Get("--marker");
  spec.boards = args.All("--board");
  if (args.Has("--count")) {
    uint64_t count = 0;
    if (!ParseUnsigned(args.Get("--count"), UINT32_MAX, &count) || count == 0) {
      throw UsageError("--count takes a number of entries from 1 on");
    }
    spec.count = static_cast<uint32_t>(count);
  }
  ProfileRoles roles;
  RolesOfProfile(spec.profile_id, &roles);
  const struct {
    const char* option;
    Role role;
  } role_options[] = {{"--boot-loader", Role::kBootLoader}, {"--config", Role::kConfig},
                      {"--kernel", Role::kKernel},          {"--program", Role::kProgram},
                      {"--update-tool", Role::kUpdateTool}, {"--custom", Role::kCustom}};
  for (const auto& option : role_options) {
    if (!args.Has(option.option)) continue;
    const int index = roles.IndexOf(option.role);
    if (index < 0) {
      throw UsageError(std::string("profile ") + std::to_string(spec.profile_id) + " has no " + RoleName(option.role) +
                       " entry (" + option.option + ")");
    }
    spec.components.push_back(ComponentSource{index, args.Get(option.option), "", 0});
  }
  for (const std::string& text : args.All("--entry")) {
    std::string path;
    const int index = ParseIndexedValue("--entry", text, &path);
    if (path.empty()) throw UsageError("--entry " + text + " names no file");
    spec.components.push_back(ComponentSource{index, path, "", 0});
  }
  auto component_at = [&spec](int index, const std::string& option) -> ComponentSource& {
    for (ComponentSource& c : spec.components) {
      if (c.index == index) return c;
    }
    throw UsageError(option + ": no component is given for entry " + std::to_string(index));
  };
  for (const std::string& text : args.All("--name")) {
    std::string name;
    const int index = ParseIndexedValue("--name", text, &name);
    component_at(index, "--name").name = name;
  }
  std::vector<int> given_offsets;
  for (const std::string& text : args.All("--flash-offset")) {
    std::string value;
    const int index = ParseIndexedValue("--flash-offset", text, &value);
    uint64_t offset = 0;
    if (!ParseUnsigned(value, UINT32_MAX, &offset)) {
      throw UsageError("--flash-offset " + text + ": the offset must be a 32-bit number");
    }
    component_at(index, "--flash-offset").flash_offset = static_cast<uint32_t>(offset);
    given_offsets.push_back(index);
  }
  FillNorFlashOffsets(args, roles, given_offsets, &spec);
  if (args.Has("--arch")) {
    std::string arch_error;
    if (!CheckUpdateToolArch(spec, roles, args.Get("--arch"), &arch_error)) throw UsageError(arch_error);
    const std::string warning = UpdateToolLinkageWarning(spec, roles);
    if (!warning.empty()) std::fprintf(args.err, "pkgtool build: warning: %s\n", warning.c_str());
  }
  BuildOptions options;
  options.sign_key_path = args.Get("--sign");
  options.sign_access = AccessOf(args);
  const std::optional<std::string> version_file = OptionalText(args, "--version-file");
  std::vector<std::string> inputs = {options.sign_key_path, version_file.value_or("")};
  for (const ComponentSource& component : spec.components) inputs.push_back(component.path);
  if (std::string clash = OutputAmongInputs(args.Get("-o"), inputs); !clash.empty()) throw UsageError(clash);
  if (version_file && !ReadableFile(*version_file)) throw UsageError("cannot read the version file " + *version_file);
  PackageDraft draft = DraftOfBuild(spec, args.Has("--layout") ? LayoutOf(args) : LayoutOfProfile(spec.profile_id));
  draft.version_file = version_file;
  const std::vector<std::string> warnings = PackageWarnings(draft);
  if (args.Has("--sign-format") && !args.Has("--sign")) throw UsageError("--sign-format needs --sign KEY");
  options.sign_format = SignFormatOption(args, "--sign-format");
  if (args.Has("--encrypt")) {
    if (spec.head.marker.empty()) spec.head.marker = package::kEncryptedMarker;
    if (spec.head.marker != package::kEncryptedMarker)
      throw UsageError("--encrypt stores the marker \"ECI\", not \"" + spec.head.marker + "\"");
    options.transforms.push_back(ComponentEncryption());
  }
  std::string error;
  if (!BuildPackage(spec, args.Get("-o"), options, &error)) throw UsageError(error);
  for (const std::string& warning : warnings) std::fprintf(args.err, "pkgtool build: warning: %s\n", warning.c_str());
  std::fprintf(out, "built %s\n", args.Get("-o").c_str());
  return kExitOk;
}

int Sign(const ParsedArgs& args, FILE* out) {
  const std::string path = OnePackage(args);
  if (!args.Has("--key")) throw UsageError("give the private key with --key KEY");
  const package::SignatureFormat format = SignFormatOption(args, "--format");
  std::string error;
  if (!SignPackageFile(path, args.Get("--key"), AccessOf(args), &error, format)) throw UsageError(error);
  std::fprintf(out, "signed %s (format %s)\n", path.c_str(), package::SignatureFormatName(format));
  return kExitOk;
}

int Message(const ParsedArgs& args, FILE* out) {
  const std::string path = OnePackage(args);
  if (!args.Has("-o")) throw UsageError("give the message file with -o FILE (\"-\": standard output)");
  std::string error;
  if (!WriteSigningMessage(path, args.Get("-o"), out, &error)) throw UsageError(error);
  if (args.Get("-o") != "-") std::fprintf(out, "message of %s written to %s\n", path.c_str(), args.Get("-o").c_str());
  return kExitOk;
}

int Attach(const ParsedArgs& args, FILE* out) {
  const std::string path = OnePackage(args);
  if (!args.Has("--key") || !args.Has("--signature")) {
    throw UsageError("give the public key with --key KEY and the signature with --signature SIG");
  }
  std::string error;
  if (!AttachSignature(path, args.Get("--signature"), args.Get("--key"), &error)) throw UsageError(error);
  std::fprintf(out, "signed %s\n", path.c_str());
  return kExitOk;
}

int Pubkey(const ParsedArgs& args, FILE* out) {
  if (!args.positional.empty()) throw UsageError("unexpected argument " + args.positional[0]);
  if (!args.Has("--key")) throw UsageError("give the key with --key KEY");
  LoadedKey key;
  std::string text;
  std::string error;
  if (!LoadKey(args.Get("--key"), AccessOf(args), &key, &error) || !PublicKeyText(key.key.get(), &text, &error)) {
    throw UsageError(error);
  }
  if (!args.Has("-o")) {
    std::fputs(text.c_str(), out);
    return kExitOk;
  }
  FILE* file = std::fopen(args.Get("-o").c_str(), "w");
  if (file == nullptr) throw UsageError("cannot write " + args.Get("-o") + ": " + std::strerror(errno));
  const bool written = std::fputs(text.c_str(), file) >= 0;
  if (std::fclose(file) != 0 || !written) throw UsageError("cannot write " + args.Get("-o"));
  return kExitOk;
}

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string CrcLine(const CrcStatus& crc) {
  if (crc.code == package::kCrcOpenFailed) return "failed (the package cannot be opened)";
  std::string line = crc.ok() ? "ok" : "MISMATCH";
  line += " (head " + std::to_string(crc.expected);
  if (crc.computed_known) line += ", computed " + std::to_string(crc.computed);
  if (!crc.ok() && !crc.computed_known) line += ", the package cannot be read";
  return line + ")";
}

std::string EntryName(const package::FileStruct& entry) {
  return std::string(package::EntryNameOf(entry));
}

void WriteSignatureJson(JsonWriter& json, const SignatureStatus& signature) {
  json.Key("signature").BeginObject();
  json.Field("status", std::string(SignatureStateName(signature.state)));
  json.Field("block_empty", signature.block_empty);
  json.Field("format", std::string(package::SignatureFormatName(signature.format)));
  json.Field("board_accepts", signature.board_accepts);
  json.Field("detail", signature.detail);
  json.EndObject();
}

void WriteCrcJson(JsonWriter& json, const CrcStatus& crc) {
  json.Key("crc").BeginObject();
  json.Field("ok", crc.ok());
  json.Field("expected", static_cast<uint64_t>(crc.expected));
  json.Key("computed");
  if (crc.computed_known) {
    json.Number(crc.computed);
  } else {
    json.Null();
  }
  json.EndObject();
}

// "static (needs nothing but the kernel)", "dynamic, needs libc.so.6, ...".
std::string UpdateToolLine(const UpdateToolReport& tool) {
  std::string line = ToolLinkageName(tool.linkage);
  if (tool.index >= 0) line += " (entry " + std::to_string(tool.index) + ")";
  switch (tool.linkage) {
    case ToolLinkage::kStatic:
      return line + ": needs nothing but the kernel";
    case ToolLinkage::kDynamic: {
      std::string names;
      for (const std::string& name : tool.needed) names += (names.empty() ? "" : ", ") + name;
      return line + ": needs " + (names.empty() ? "its loader" : names);
    }
    case ToolLinkage::kUnknown:
      return line + ": " + tool.detail;
    case ToolLinkage::kAbsent:
      break;
  }
  return line;
}

int Inspect(const ParsedArgs& args, FILE* out) {
  const std::string path = OnePackage(args);
  ApplyThreads(args);
  CheckKeyOption(args);
  PackageReport r;
  std::string error;
  if (!InspectPackage(path, ProfileOf(args), args.Get("--key"), &r, &error)) throw UsageError(error);
  if (args.Has("--json")) {
    JsonWriter json;
    json.BeginObject();
    json.Field("path", r.path);
    json.Field("size", r.size);
    json.Key("head").BeginObject();
    json.Field("text", r.head_text);
    json.Field("inner_version", r.head.inner_version);
    json.Field("aux_text", r.head.aux_text);
    json.Field("pub_version", r.head.pub_version);
    json.Field("package_crc", r.head.package_crc);
    json.Field("key_text", r.head.key_text);
    json.Field("marker", r.head.marker);
    json.Field("encrypted", r.head.marker == package::kEncryptedMarker);
    json.EndObject();
    json.Key("boards").BeginArray();
    for (const std::string& board : r.boards) json.String(board);
    json.EndArray();
    json.Key("table").BeginObject();
    json.Field("readable", r.table_read);
    json.Field("count", static_cast<uint64_t>(r.count));
    json.Field("profile", static_cast<uint64_t>(r.profile_id));
    json.Field("profile_needs", static_cast<uint64_t>(r.required_count));
    json.Key("entries").BeginArray();
    for (const TableRow& row : r.rows) {
      json.BeginObject();
      json.Field("index", static_cast<uint64_t>(row.index));
      json.Field("name", EntryName(row.entry));
      json.Field("length", static_cast<uint64_t>(row.entry.FileLength));
      json.Field("offset", static_cast<uint64_t>(row.entry.FileOffset));
      json.Field("flash_offset", static_cast<uint64_t>(row.entry.FlashOffset));
      json.Field("role", row.role);
      json.Field("present", row.entry.FileLength != 0);
      json.Field("beyond_end", row.beyond_end);
      json.EndObject();
    }
    json.EndArray();
    json.EndObject();
    WriteCrcJson(json, r.crc);
    WriteSignatureJson(json, r.signature);
    json.Key("update_tool").BeginObject();
    json.Field("linkage", std::string(ToolLinkageName(r.update_tool.linkage)));
    json.Key("needed").BeginArray();
    for (const std::string& name : r.update_tool.needed) json.String(name);
    json.EndArray();
    json.Field("detail", r.update_tool.detail);
    json.EndObject();
    json.EndObject();
    std::fputs(json.text().c_str(), out);
    return kExitOk;
  }

  std::fprintf(out, "package        %s (%llu bytes)\n", r.path.c_str(), static_cast<unsigned long long>(r.size));
  std::fprintf(out, "inner version  %s\n", r.head.inner_version.c_str());
  std::fprintf(out, "aux text       %s\n", r.head.aux_text.c_str());
  std::fprintf(out, "public version %s\n", r.head.pub_version.c_str());
  std::fprintf(out, "package CRC    %s\n", r.head.package_crc.c_str());
  std::fprintf(out, "key text       %s\n", r.head.key_text.c_str());
  std::fprintf(out, "marker         %s%s\n", r.head.marker.c_str(),
               r.head.marker == package::kEncryptedMarker ? " (encrypted components)" : "");
  std::string boards;
  for (const std::string& board : r.boards) boards += (boards.empty() ? "" : ", ") + board;
  std::fprintf(out, "boards         %s\n", boards.empty() ? "(none)" : boards.c_str());
  if (!r.table_read) {
    std::fprintf(out, "table          unreadable (count 0 or the file ends before byte 2052)\n");
  } else {
    std::fprintf(out, "table          %u entries (profile %d needs %d)%s\n", r.count, r.profile_id, r.required_count,
                 static_cast<int>(r.count) < r.required_count ? "  TOO FEW" : "");
    std::fprintf(out, "  %-5s %-24s %12s %12s %12s  %s\n", "index", "name", "length", "offset", "flash offset", "role");
    for (const TableRow& row : r.rows) {
      std::string role = row.role.empty() ? "-" : row.role;
      if (row.entry.FileLength == 0) role += " (absent)";
      if (row.beyond_end) role += "  ENDS PAST THE FILE";
      std::fprintf(out, "  %-5d %-24s %12u %12s %12s  %s\n", row.index, EntryName(row.entry).c_str(),
                   row.entry.FileLength, Hex32(row.entry.FileOffset).c_str(), Hex32(row.entry.FlashOffset).c_str(),
                   role.c_str());
    }
  }
  std::fprintf(out, "CRC            %s\n", CrcLine(r.crc).c_str());
  std::fprintf(out, "signature      %s, format %s (%s)\n", SignatureStateName(r.signature.state),
               package::SignatureFormatName(r.signature.format), r.signature.detail.c_str());
  std::fprintf(out, "update tool    %s\n", UpdateToolLine(r.update_tool).c_str());
  return kExitOk;
}

// Accepted, refused, or accepted with the signature left unchecked (no key given).
const char* VerdictLine(bool ok, const SignatureStatus& signature) {
  if (!ok) return "package REFUSED";
  if (signature.state != SignatureState::kNotChecked) return "package accepted";
  return signature.block_empty ? "package accepted on its CRC alone (unsigned)"
                               : "package accepted on its CRC alone: the signature was NOT checked (give --key)";
}

int Verify(const ParsedArgs& args, FILE* out) {
  const std::string path = OnePackage(args);
  ApplyThreads(args);
  CheckKeyOption(args);
  std::vector<unsigned char> head;
  uint64_t size = 0;
  std::string error;
  if (!ReadHead(path, &head, &size, &error)) throw UsageError(error);
  const HeadFields fields = ParseHeadText(head.data() + package::kHeadTextOffset, package::kHeadTextSize);
  const CheckStatus checked = CheckPackage(path, PackageCrcOf(fields), head, args.Get("--key"));
  const CrcStatus& crc = checked.crc;
  const SignatureStatus& signature = checked.signature;
  const bool signature_ok = signature.state == SignatureState::kValid || signature.state == SignatureState::kNotChecked;
  const bool ok = crc.ok() && signature_ok;
  if (signature.state == SignatureState::kValid && !signature.board_accepts) {
    std::fprintf(args.err,
                 "pkgtool verify: warning: signed in the old fold format, which can be forged: boards refuse it "
                 "unless built with the migration option; sign it again (pkgtool sign)\n");
  }
  if (args.Has("--json")) {
    JsonWriter json;
    json.BeginObject();
    json.Field("path", path);
    json.Field("ok", ok);
    WriteCrcJson(json, crc);
    WriteSignatureJson(json, signature);
    json.EndObject();
    std::fputs(json.text().c_str(), out);
  } else {
    std::fprintf(out, "crc: %s\n", CrcLine(crc).c_str());
    std::fprintf(out, "signature: %s, format %s (%s)\n", SignatureStateName(signature.state),
                 package::SignatureFormatName(signature.format), signature.detail.c_str());
    std::fprintf(out, "%s\n", VerdictLine(ok, signature));
  }
  return ok ? kExitOk : kExitCheckFailed;
}

CheckRunner check_runner = nullptr;
ReportRunner report_runner = nullptr;

// A regular file this process can read.
bool ReadableFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

std::optional<std::string> OptionalText(const ParsedArgs& args, const std::string& option) {
  if (!args.Has(option)) return std::nullopt;
  return args.Get(option);
}

int Check(const ParsedArgs& args, FILE* out) {
  const std::size_t before = std::min(args.before_dashes, args.positional.size());
  if (before != 1) throw UsageError("give exactly one package file, and the update words after --");
  CheckRequest request;
  request.package = args.positional[0];
  request.words.assign(args.positional.begin() + 1, args.positional.end());
  ApplyThreads(args);
  request.facts.profile_id = args.Has("--profile") ? ProfileOf(args) : build_config::kProfileId;
  // A profile's boards have their own layout; --layout names another.
  request.facts.layout_id = args.Has("--layout")    ? LayoutOf(args)
                            : args.Has("--profile") ? LayoutOfProfile(request.facts.profile_id)
                                                    : build_config::kLayoutId;
  if (request.facts.layout_id == 0) request.facts.layout_id = build_config::kLayoutId;
  for (const char* option : {"--board-type", "--uboot-revision"}) {
    const std::string value = args.Get(option);
    if (value.find_first_of("\n\r") != std::string::npos || value.size() >= facts::kBoardFactSize - 1) {
      throw UsageError(std::string(option) + " takes one line of at most " + std::to_string(facts::kBoardFactSize - 2) +
                       " characters");
    }
  }
  request.facts.board_type = OptionalText(args, "--board-type");
  request.facts.uboot_revision = OptionalText(args, "--uboot-revision");
  request.facts.version_file = OptionalText(args, "--version-file");
  if (request.facts.version_file && !ReadableFile(*request.facts.version_file)) {
    throw UsageError("cannot read the version file " + *request.facts.version_file);
  }
  request.facts.public_key = OptionalText(args, "--pub-key");
  request.json = args.Has("--json");
  request.html_path = args.Get("--html");
  if (check_runner == nullptr) throw UsageError("this build has no rehearsal");
  std::string error;
  const int status = check_runner(request, out, &error);
  if (status < 0) throw UsageError(error);
  PackageDraft draft;
  if (DraftOfPackage(request.package, request.facts.profile_id, request.facts.layout_id, &draft, &error)) {
    draft.version_file = request.facts.version_file;
    for (const std::string& warning : PackageWarnings(draft)) {
      std::fprintf(args.err, "pkgtool check: warning: %s\n", warning.c_str());
    }
  }
  return status;
}

int Report(const ParsedArgs& args, FILE* out) {
  if (args.positional.size() != 1) throw UsageError("give exactly one report folder");
  if (report_runner == nullptr) throw UsageError("this build has no rehearsal");
  std::string error;
  if (report_runner(args.positional[0], out, &error) != 0) throw UsageError(error);
  return kExitOk;
}

struct Command {
  const char* name;
  const char* help;
  std::vector<OptionSpec> options;
  int (*run)(const ParsedArgs&, FILE*);
};

const std::vector<Command>& Commands() {
  static const std::vector<Command> kCommands = {
      {"build",
       kBuildHelp,
       {{"-o", true, false},
        {"--inner-version", true, false},
        {"--aux-text", true, false},
        {"--pub-version", true, false},
        {"--key-text", true, false},
        {"--marker", true, false},
        {"--board", true, true},
        {"--boot-loader", true, false},
        {"--config", true, false},
        {"--kernel", true, false},
        {"--program", true, false},
        {"--update-tool", true, false},
        {"--custom", true, false},
        {"--entry", true, true},
        {"--name", true, true},
        {"--flash-offset", true, true},
        {"--profile", true, false},
        {"--layout", true, false},
        {"--count", true, false},
        {"--sign", true, false},
        {"--verbose", false, false},
        {"--encrypt", false, false},
        {"--arch", true, false},
        {"--passin", true, false},
        {"--version-file", true, false},
        {"--sign-format", true, false}},
       Build},
      {"sign",
       kSignHelp,
       {{"--key", true, false}, {"--passin", true, false}, {"--format", true, false}, {"--verbose", false, false}},
       Sign},
      {"message", kMessageHelp, {{"-o", true, false}, {"--verbose", false, false}}, Message},
      {"attach", kAttachHelp, {{"--key", true, false}, {"--signature", true, false}, {"--verbose", false, false}}, Attach},
      {"pubkey", kPubkeyHelp, {{"--key", true, false}, {"--passin", true, false}, {"-o", true, false}}, Pubkey},
      {"inspect",
       kInspectHelp,
       {{"--key", true, false},
        {"--profile", true, false},
        {"--json", false, false},
        {"--threads", true, false},
        {"--verbose", false, false}},
       Inspect},
      {"verify",
       kVerifyHelp,
       {{"--key", true, false}, {"--json", false, false}, {"--threads", true, false}, {"--verbose", false, false}},
       Verify},
      {"check",
       CheckHelp().c_str(),
       {{"--board-type", true, false},
        {"--version-file", true, false},
        {"--uboot-revision", true, false},
        {"--pub-key", true, false},
        {"--profile", true, false},
        {"--layout", true, false},
        {"--json", false, false},
        {"--html", true, false},
        {"--threads", true, false},
        {"--verbose", false, false}},
       Check},
      {"report", kReportHelp, {}, Report},
  };
  return kCommands;
}

}  // namespace

std::string VersionLine() {
  return std::string("pkgtool ") + build_config::kProjectVersion + " (the board's update tool " +
         build_config::kToolVersion + ", profile " + std::to_string(build_config::kProfileId) + ", layout " +
         std::to_string(build_config::kLayoutId) + ")";
}

const char* MainHelp() {
  return kMainHelp;
}

std::vector<CommandHelp> CommandHelps() {
  std::vector<CommandHelp> helps;
  for (const Command& command : Commands()) {
    CommandHelp help{command.name, command.help, {}};
    for (const OptionSpec& option : command.options) help.options.push_back(option.name);
    helps.push_back(help);
  }
  helps.push_back({"decrypt", kDecryptHelp, {"--tool", "--key-file", "--profile", "--verbose"}});
  return helps;
}

void InstallRehearsalCommands(CheckRunner check, ReportRunner report) {
  check_runner = check;
  report_runner = report;
}

int RunPkgtool(int argc, char** argv, FILE* out, FILE* err) {
  if (argc < 2) {
    std::fputs(kMainHelp, err);
    return kExitBadInput;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    std::fputs(kMainHelp, out);
    return kExitOk;
  }
  if (name == "--version") {
    std::fprintf(out, "%s\n", VersionLine().c_str());
    return kExitOk;
  }
  if (name == "decrypt") return RunDecryptCommand(argc, argv, out, err);
  for (const Command& command : Commands()) {
    if (name != command.name) continue;
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
        std::fputs(command.help, out);
        return kExitOk;
      }
    }
    ParsedArgs args;
    args.err = err;
    std::string error;
    if (!Parse(command.options, argc, argv, 2, &args, &error)) {
      std::fprintf(err, "pkgtool %s: %s (see pkgtool %s --help)\n", command.name, error.c_str(), command.name);
      return kExitBadInput;
    }
    try {
      return command.run(args, out);
    } catch (const UsageError& e) {
      std::fprintf(err, "pkgtool %s: %s\n", command.name, e.message().c_str());
      return kExitBadInput;
    }
  }
  std::fprintf(err, "pkgtool: unknown command \"%s\" (see pkgtool --help)\n", name.c_str());
  return kExitBadInput;
}

}  // namespace pkgtool
