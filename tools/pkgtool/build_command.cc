// pkgtool build: a package from its head texts, board list and component files.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cli_commands.h"
#include "encrypt_command.h"
#include "frame/device_profile.h"
#include "package/package_constants.h"
#include "package_builder.h"
#include "package_warnings.h"
#include "profile_roles.h"
#include "target_arch.h"

namespace pkgtool {

namespace {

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

}  // namespace

int BuildCommand(const ParsedArgs& args, FILE* out) {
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

}  // namespace pkgtool
