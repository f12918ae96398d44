#include "package_warnings.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "flash/write_plan.h"
#include "frame/device_profile.h"
#include "package/package_layout.h"
#include "package_check.h"
#include "platform/file.h"
#include "target_arch.h"
#include "versions/version_compare.h"
#include "versions/version_file.h"

namespace pkgtool {
namespace {

std::string ImageName(const DraftImage& image) {
  const std::string what = image.role ? std::string(RoleName(*image.role)) : "entry " + std::to_string(image.index);
  return what + " image " + image.name;
}

// The machine this tool runs on: a package's update tool built for it runs on a
// simulated board.
constexpr uint16_t kHostMachine =
#if defined(__x86_64__)
    EM_X86_64;
#elif defined(__aarch64__)
    EM_AARCH64;
#elif defined(__i386__)
    EM_386;
#else
    EM_ARM;
#endif

// The board relaunches the package's update tool as "/tmp/busybox" for the second
// pass: it must be an ELF executable for an ARM board (or this machine's boards).
void UpdateToolWarnings(const DraftImage& image, std::vector<std::string>* warnings) {
  ElfIdentity identity;
  std::string error;
  const std::string subject = ImageName(image) + ": ";
  const std::string consequence = "; the board relaunches it as \"/tmp/busybox\" and no second pass starts";
  if (!ParseElfIdentity(image.start, image.name, &identity, &error)) {
    warnings->push_back(subject + "not an ELF executable (" + error + ")" + consequence);
    return;
  }
  if (identity.type != ET_EXEC && identity.type != ET_DYN) {
    warnings->push_back(subject + "an ELF file of type " + std::to_string(identity.type) + ", not an executable" +
                        consequence);
    return;
  }
  if (identity.machine != EM_ARM && identity.machine != EM_AARCH64 && identity.machine != kHostMachine) {
    warnings->push_back(subject + "a " + DescribeElf(identity) + ", neither for an ARM board nor for this machine" +
                        consequence);
  }
}

// The slot of each image the board writes to a partition of its own.
struct RoleSlot {
  Role role;
  int slot;
};
constexpr RoleSlot kRoleSlots[] = {{Role::kBootLoader, frame::kSlotBootLoader},
                                   {Role::kKernel, frame::kSlotKernel},
                                   {Role::kProgram, frame::kSlotProgram}};

// The board's own decision for the image's write (flash::PlanImageWrite), with the
// sizes of the layout's rows, as the board's writer would take it.
void PartitionWarnings(const PackageDraft& draft, const DraftImage& image, std::vector<std::string>* warnings) {
  const frame::FlashLayout* layout = draft.layout_id != 0 ? frame::FindLayout(draft.layout_id) : nullptr;
  const frame::DeviceProfile* profile = FindProfile(draft.profile_id);
  if (layout == nullptr || profile == nullptr || !image.role) return;
  for (const RoleSlot& entry : kRoleSlots) {
    if (entry.role != *image.role) continue;
    const frame::PartitionSlot& slot = profile->slot(entry.slot);
    const int row = flash::LayoutRowOfSlot(entry.slot);
    if (slot.device == nullptr || row < 0) continue;
    const frame::FlashPartition& partition = (*layout)[static_cast<std::size_t>(row)];
    flash::ImageWriteRequest request;
    request.target = slot.device;
    request.kind = profile->storage_kind;
    request.data_offset = package::kDataOffset;
    request.data_length = static_cast<uint32_t>(std::min<uint64_t>(image.length, UINT32_MAX));
    request.flash_offset = image.flash_offset;
    request.row_offset = partition.offset;
    request.row_size = partition.size;
    request.row_known = true;
    const flash::ImageWritePlan plan =
        flash::PlanImageWrite(*profile, request, flash::RootFacts{}, flash::LandingSite{});
    if (plan.action != flash::WriteAction::kRefused) continue;
    warnings->push_back(ImageName(image) + ": the board refuses to write it with its partition \"" +
                        std::string(partition.name) + "\" of layout " + std::to_string(draft.layout_id) + " (" +
                        plan.reason() + ")");
  }
}

// A board's version file keeps a version as the first word of its line.
bool IsOneWord(const std::string& text) {
  for (const char c : text) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

void VersionWarnings(const PackageDraft& draft, bool has_update_tool, std::vector<std::string>* warnings) {
  const std::string& pub = draft.head.pub_version;
  // A version ending in "T" passes any comparison without being read.
  const bool test_version = !pub.empty() && pub.back() == 'T';
  versions::VersionParts parts;
  if (pub.empty()) {
    warnings->push_back(
        "public version: none; a board that compares versions (the second pass, -check) says "
        "\"Invalid img version\" and refuses the package");
  } else if (!test_version && !versions::ParseVersion(pub.c_str(), &parts)) {
    warnings->push_back("public version \"" + pub +
                        "\": not of the board's version grammar; a board that compares versions (the second pass, "
                        "-check) says \"Invalid img version " +
                        pub + "\" and refuses the package");
  }
  const std::string& inner = draft.head.inner_version;
  if (!IsOneWord(inner)) {
    warnings->push_back("inner version \"" + inner +
                        "\": not one word of printable characters; a board's version file keeps only its first word");
  }

  if (!draft.version_file || has_update_tool) return;
  // Without an update tool of its own there is no second pass: the first pass
  // installs the package without comparing versions.
  versions::DeviceVersions local;
  const versions::VersionFilePaths paths{draft.version_file->c_str(), draft.version_file->c_str()};
  if (versions::ReadVersionFile(&local, paths) != 0) return;
  if (versions::CompareVersions(pub.c_str(), local.PubVersion) == 1) return;
  warnings->push_back("public version \"" + pub + "\": not newer than the board's \"" + std::string(local.PubVersion) +
                      "\" (" + *draft.version_file +
                      "), and without an update tool the board installs the package in its first pass, which does "
                      "not compare versions: a downgrade");
}

// Up to kElfIdentityBytes bytes of `path` from `offset`.
std::string ReadStart(const std::string& path, uint64_t offset) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string bytes(kElfIdentityBytes, '\0');
  if (!fd) return "";
  const ssize_t n = ::pread(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

std::optional<Role> RoleOfEntry(const ProfileRoles& roles, int index) {
  for (Role role : kAllRoles) {
    if (roles.IndexOf(role) == index) return role;
  }
  return std::nullopt;
}

}  // namespace

PackageDraft DraftOfBuild(const BuildSpec& spec, int layout_id) {
  PackageDraft draft;
  draft.head = spec.head;
  draft.boards = spec.boards;
  draft.profile_id = spec.profile_id;
  draft.layout_id = layout_id;
  ProfileRoles roles;
  RolesOfProfile(spec.profile_id, &roles);
  for (const ComponentSource& component : spec.components) {
    DraftImage image;
    image.role = RoleOfEntry(roles, component.index);
    image.index = component.index;
    image.name = component.path;
    struct stat info {};
    if (::stat(component.path.c_str(), &info) == 0) image.length = static_cast<uint64_t>(info.st_size);
    image.flash_offset = component.flash_offset;
    if (image.role == Role::kUpdateTool) image.start = ReadStart(component.path, 0);
    draft.images.push_back(image);
  }
  return draft;
}

bool DraftOfPackage(const std::string& path, int profile_id, int layout_id, PackageDraft* draft, std::string* error) {
  // The head and the table only: the warnings need no scan of the component data.
  std::vector<unsigned char> head;
  uint64_t size = 0;
  if (!ReadHead(path, &head, &size, error)) return false;
  *draft = PackageDraft{};
  draft->head = ParseHeadText(head.data() + package::kHeadTextOffset, package::kHeadTextSize);
  draft->boards = ParseBoardList(head.data() + package::kCompatListOffset, package::kCompatListSize);
  draft->profile_id = profile_id;
  draft->layout_id = layout_id;
  ProfileRoles roles;
  RolesOfProfile(profile_id, &roles);
  const package::FileStructTable table = package::ReadFileStructTable(path.c_str());
  for (uint32_t index = 0; index < table.count; ++index) {
    const package::FileStruct& entry = *table.At(static_cast<int>(index));
    if (entry.FileLength == 0) continue;
    DraftImage image;
    image.role = RoleOfEntry(roles, static_cast<int>(index));
    image.index = static_cast<int>(index);
    image.name = std::string(package::EntryNameOf(entry));
    image.length = entry.FileLength;
    image.flash_offset = entry.FlashOffset;
    if (image.role == Role::kUpdateTool) image.start = ReadStart(path, entry.FileOffset);
    draft->images.push_back(image);
  }
  return true;
}

std::string OutputAmongInputs(const std::string& output, const std::vector<std::string>& inputs) {
  struct stat out {};
  if (::stat(output.c_str(), &out) != 0) return "";
  for (const std::string& input : inputs) {
    struct stat in {};
    if (::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
      return "the output " + output + " is the input " + input + ", which the build would replace";
    }
  }
  return "";
}

std::vector<std::string> PackageWarnings(const PackageDraft& draft) {
  std::vector<std::string> warnings;
  if (draft.boards.empty()) {
    warnings.push_back(
        "compatible boards: the package names none; every board refuses it (\"Board type is not "
        "compatible.\")");
  }
  if (draft.images.empty()) {
    warnings.push_back("images: the package carries none; a board has nothing to install");
  }
  bool has_update_tool = false;
  for (const DraftImage& image : draft.images) {
    if (image.role == Role::kUpdateTool) {
      has_update_tool = true;
      UpdateToolWarnings(image, &warnings);
    }
    PartitionWarnings(draft, image, &warnings);
  }
  VersionWarnings(draft, has_update_tool, &warnings);
  return warnings;
}

}  // namespace pkgtool
