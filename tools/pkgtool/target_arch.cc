#include "target_arch.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/file.h"

namespace pkgtool {
namespace {

constexpr TargetArch kTargets[] = {
    {"armhf", EM_ARM, 32, true, true},
    {"armel", EM_ARM, 32, true, false},
    {"arm64", EM_AARCH64, 64},
    {"x86_64", EM_X86_64, 64},
    {"i386", EM_386, 32},
};

uint16_t Read16(const unsigned char* p, bool little) {
  return little ? static_cast<uint16_t>(p[0] | p[1] << 8) : static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t Read32(const unsigned char* p, bool little) {
  return little ? static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
                      static_cast<uint32_t>(p[3]) << 24
                : static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                      static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

std::string MachineName(uint16_t machine) {
  switch (machine) {
    case EM_ARM:
      return "ARM";
    case EM_AARCH64:
      return "AArch64";
    case EM_X86_64:
      return "x86-64";
    case EM_386:
      return "x86";
    default:
      return "machine " + std::to_string(machine);
  }
}

}  // namespace

const TargetArch* FindTargetArch(std::string_view name) {
  for (const TargetArch& target : kTargets) {
    if (name == target.name) return &target;
  }
  return nullptr;
}

std::string TargetArchNames() {
  std::string names;
  for (const TargetArch& target : kTargets) names += (names.empty() ? "" : ", ") + std::string(target.name);
  return names;
}

bool ReadElfIdentity(const std::string& path, ElfIdentity* identity, std::string* error) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // e_ident (16), e_type, e_machine, e_version, then e_entry, e_phoff and e_shoff
  // of the class's word size before e_flags.
  std::array<unsigned char, 52> header{};
  std::size_t got = 0;
  while (got < header.size()) {
    ssize_t n = ::read(fd.get(), header.data() + got, header.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < EI_NIDENT || std::memcmp(header.data(), ELFMAG, SELFMAG) != 0) {
    *error = path + " is not an ELF file";
    return false;
  }
  const unsigned char elf_class = header[EI_CLASS];
  const unsigned char data = header[EI_DATA];
  if ((elf_class != ELFCLASS32 && elf_class != ELFCLASS64) || (data != ELFDATA2LSB && data != ELFDATA2MSB)) {
    *error = path + " has an ELF header of unknown class or byte order";
    return false;
  }
  const std::size_t flags_at = elf_class == ELFCLASS32 ? 36 : 48;
  if (got < flags_at + 4) {
    *error = path + " ends inside its ELF header";
    return false;
  }
  const bool little = data == ELFDATA2LSB;
  identity->elf_class = elf_class == ELFCLASS32 ? 32 : 64;
  identity->little_endian = little;
  identity->type = Read16(header.data() + 16, little);
  identity->machine = Read16(header.data() + 18, little);
  identity->flags = Read32(header.data() + flags_at, little);
  return true;
}

std::string DescribeElf(const ElfIdentity& identity) {
  std::string text = std::to_string(identity.elf_class) + "-bit " + MachineName(identity.machine);
  if (identity.machine == EM_ARM) {
    const uint32_t eabi = identity.flags & EF_ARM_EABIMASK;
    text += eabi == 0 ? " old ABI" : " EABI" + std::to_string(eabi >> 24);
    text += (identity.flags & EF_ARM_ABI_FLOAT_HARD) != 0 ? " hard-float" : " soft-float";
  }
  if (!identity.little_endian) text += " big-endian";
  switch (identity.type) {
    case ET_EXEC:
    case ET_DYN:
      text += " executable";
      break;
    case ET_REL:
      text += " object file";
      break;
    default:
      text += " ELF file of type " + std::to_string(identity.type);
  }
  return text;
}

bool CheckProgramArch(const std::string& path, const TargetArch& arch, std::string* error) {
  ElfIdentity identity;
  if (!ReadElfIdentity(path, &identity, error)) return false;
  bool fits = identity.machine == arch.machine && identity.elf_class == arch.elf_class && identity.little_endian &&
              (identity.type == ET_EXEC || identity.type == ET_DYN);
  if (fits && arch.machine == EM_ARM) {
    const bool eabi5 = (identity.flags & EF_ARM_EABIMASK) == EF_ARM_EABI_VER5;
    const bool hard_float = (identity.flags & EF_ARM_ABI_FLOAT_HARD) != 0;
    fits = eabi5 == arch.arm_eabi5 && hard_float == arch.arm_hard_float;
  }
  if (!fits) {
    *error = path + " is a " + DescribeElf(identity) + ", not a program for " + arch.name;
    return false;
  }
  return true;
}

bool CheckUpdateToolArch(const BuildSpec& spec, const ProfileRoles& roles, std::string_view arch_name,
                         std::string* error) {
  const TargetArch* arch = FindTargetArch(arch_name);
  if (arch == nullptr) {
    *error = "unknown architecture \"" + std::string(arch_name) + "\" (known: " + TargetArchNames() + ")";
    return false;
  }
  const int index = roles.IndexOf(Role::kUpdateTool);
  for (const ComponentSource& component : spec.components) {
    if (index < 0 || component.index != index) continue;
    std::string why;
    if (!CheckProgramArch(component.path, *arch, &why)) {
      *error = "the update tool (entry " + std::to_string(index) + ") must run on the board: " + why;
      return false;
    }
  }
  return true;
}

}  // namespace pkgtool
