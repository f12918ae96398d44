#include "encrypt_command.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "build_config.h"
#include "cli.h"
#include "frame/device_profile.h"
#include "package/decryption.h"
#include "package/extraction.h"
#include "package/record_cipher.h"
#include "platform/file.h"
#include "profile_roles.h"

namespace pkgtool {

const char kDecryptHelp[] =
    "Usage: pkgtool decrypt --tool UPDATE [--key-file FILE] [--profile ID] PACKAGE\n"
    "Decrypts an encrypted package (marker \"ECI\") in place the way the board does:\n"
    "six aes_decrypt processes of the update executable UPDATE (built for this\n"
    "machine) on the boot loader, the kernel and the four program parts, then the\n"
    "marker is cleared. The package CRC and signature no longer match afterwards.\n"
    "  --tool UPDATE           the update executable whose aes_decrypt tool runs\n"
    "  --key-file FILE         where the key-factor file lives while the tools run\n"
    "                          (default: in a new private temporary directory)\n"
    "  --profile ID            device profile of the entry indices (default 9)\n"
    "  --verbose               show the messages of the board's functions on stderr\n";

// The CRC is field 3 and the key text draws on fields 0, 2 and 4, so passing 0 does not change the
// result. A build can therefore derive the key before the package CRC is known.
std::string KeyFactorTextOf(const HeadFields& head) {
  return package::KeyFactorTextOfHead(ComposeHeadText(head, 0));
}

StoredBytesTransform ComponentEncryption() {
  return [](const StoredComponent& component, std::string* error) {
    const bool is_program = component.index == component.roles.IndexOf(Role::kProgram);
    if (!is_program && component.index != component.roles.IndexOf(Role::kBootLoader) &&
        component.index != component.roles.IndexOf(Role::kKernel)) {
      return true;  // stored plain
    }
    const std::string text = KeyFactorTextOf(component.spec.head);
    if (!package::EncryptComponent(component.package_fd, component.entry, is_program, text.c_str()).ok()) {
      *error = "cannot encrypt entry " + std::to_string(component.index) + ": " + std::strerror(errno);
      return false;
    }
    return true;
  };
}

namespace {

// A private directory for the default key-factor file, removed at the end.
class PrivateDirectory {
 public:
  PrivateDirectory() {
    std::error_code ignored;
    // mkdtemp replaces the six X characters inside this buffer, so the string must be writable and
    // holds the real name afterwards. On failure path_ stays empty, which the caller has to test.
    std::string pattern = std::filesystem::temp_directory_path(ignored).string() + "/pkgtool-decrypt.XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~PrivateDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the directory in its own destructor while the first object still uses it.
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int Fail(FILE* err, const std::string& message, int status) {
  std::fprintf(err, "pkgtool decrypt: %s\n", message.c_str());
  return status;
}

}  // namespace

int RunDecryptCommand(int argc, char** argv, FILE* out, FILE* err) {
  std::string tool;
  std::string key_file;
  std::string profile_text;
  std::vector<std::string> positional;
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--help" || word == "-h") {
      std::fputs(kDecryptHelp, out);
      return kExitOk;
    }
    if (word == "--verbose") continue;
    if (word == "--tool" || word == "--key-file" || word == "--profile") {
      if (i + 1 >= argc) return Fail(err, "option " + word + " needs a value", kExitBadInput);
      std::string& target = word == "--tool" ? tool : word == "--key-file" ? key_file : profile_text;
      if (!target.empty()) return Fail(err, "option " + word + " is given twice", kExitBadInput);
      target = argv[++i];
      continue;
    }
    if (word.size() > 1 && word[0] == '-') return Fail(err, "unknown option " + word, kExitBadInput);
    positional.push_back(word);
  }
  if (positional.size() != 1) return Fail(err, "give exactly one package file", kExitBadInput);
  if (tool.empty()) return Fail(err, "give the update executable with --tool UPDATE", kExitBadInput);
  if (::access(tool.c_str(), X_OK) != 0) return Fail(err, tool + " cannot be run", kExitBadInput);
  const std::string& path = positional[0];

  int profile = build_config::kProfileId;
  if (!profile_text.empty()) {
    char* end = nullptr;
    long value = std::strtol(profile_text.c_str(), &end, 10);
    ProfileRoles roles;
    if (*end != '\0' || value < 0 || value > 1000 || !RolesOfProfile(static_cast<int>(value), &roles))
      return Fail(err, "unknown device profile " + profile_text, kExitBadInput);
    profile = static_cast<int>(value);
  }
  if (frame::SelectDeviceProfile(profile, build_config::kLayoutId) != 0)
    return Fail(err, "cannot select device profile " + std::to_string(profile), kExitBadInput);

  unsigned char head[package::kHeadTextSize] = {};
  {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::pread(fd.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head))
      return Fail(err, "cannot read the head of " + path, kExitBadInput);
  }
  const HeadFields fields = ParseHeadText(head, sizeof head);
  if (fields.marker != package::kEncryptedMarker)
    return Fail(err, path + " is not encrypted (marker \"" + fields.marker + "\")", kExitBadInput);
  const package::FileStructTable table = package::ReadFileStructTable(path.c_str());
  if (table.count == 0) return Fail(err, "cannot read the sub-image table of " + path, kExitBadInput);

  PrivateDirectory directory;
  package::DecryptPaths paths;
  paths.tool_path = tool;
  if (!key_file.empty()) {
    paths.key_factor_path = key_file;
  } else {
    if (directory.path().empty()) return Fail(err, "cannot make a temporary directory", kExitBadInput);
    paths.key_factor_path = directory.path() + "/update_keyfac";
  }
  const std::string text = KeyFactorTextOf(fields);
  if (package::DecryptPackage(path.c_str(), table.count, table.entries.get(), text.c_str(), paths) != 0)
    return Fail(err, "decryption of " + path + " failed", kExitCheckFailed);
  if (package::ClearEncryptionMarker(path.c_str()) != 0)
    return Fail(err, "cannot clear the marker of " + path, kExitCheckFailed);
  std::fprintf(out, "decrypted %s\n", path.c_str());
  return kExitOk;
}

}  // namespace pkgtool
