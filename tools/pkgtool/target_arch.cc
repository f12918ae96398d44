#include "target_arch.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/file_io.h"

namespace pkgtool {
namespace {

// armhf and armel differ in the float flag alone. The ARM flags left out of the other rows default
// to false and are compared for EM_ARM only. Row order is the order of names in the
// unknown-architecture message.
constexpr TargetArch kTargets[] = {
    {"armhf", EM_ARM, 32, true, true},
    {"armel", EM_ARM, 32, true, false},
    {"arm64", EM_AARCH64, 64},
    {"x86_64", EM_X86_64, 64},
    {"i386", EM_386, 32},
};

// The bytes 28 00 give 0x0028 (40, EM_ARM) when little-endian and 0x2800 when big-endian.
uint16_t Read16(const unsigned char* p, bool little) {
  return little ? static_cast<uint16_t>(p[0] | p[1] << 8) : static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or more
// shifted by 24 would run into the sign bit.
uint32_t Read32(const unsigned char* p, bool little) {
  return little ? static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
                      static_cast<uint32_t>(p[3]) << 24
                : static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                      static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

// The halves are held in 64 bits so that the shift by 32 is defined. The first four bytes are the
// low half in little-endian order and the high half in big-endian order.
uint64_t Read64(const unsigned char* p, bool little) {
  const uint64_t a = Read32(p, little);
  const uint64_t b = Read32(p + 4, little);
  return little ? a | b << 32 : a << 32 | b;
}

// Bounds-checked reads of an ELF image of either class and byte order.
class ElfImage {
 public:
  // Keeps a view, not a copy: the bytes must outlive this object.
  explicit ElfImage(std::string_view bytes) : bytes_(bytes) {}

  // Must succeed before the other reads mean anything, since it sets the word size and byte order
  // they use. The length test comes first because the magic, class and data bytes all lie within
  // the first EI_NIDENT bytes.
  bool Open(std::string* error) {
    if (bytes_.size() < EI_NIDENT || std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0) {
      *error = "not an ELF file";
      return false;
    }
    const unsigned char elf_class = Byte(EI_CLASS);
    const unsigned char data = Byte(EI_DATA);
    if ((elf_class != ELFCLASS32 && elf_class != ELFCLASS64) || (data != ELFDATA2LSB && data != ELFDATA2MSB)) {
      *error = "an ELF header of unknown class or byte order";
      return false;
    }
    wide_ = elf_class == ELFCLASS64;
    little_ = data == ELFDATA2LSB;
    return true;
  }
  bool wide() const { return wide_; }

  // An unsigned field of `size` bytes (2, 4 or 8) at `offset`; none outside the image.
  std::optional<uint64_t> Field(uint64_t offset, int size) const {
    // Compares the room left instead of offset + size, which could wrap for a huge offset taken
    // from the file. In a 52-byte image, 4 bytes at offset 50 are refused because only 2 remain.
    if (offset > bytes_.size() || bytes_.size() - offset < static_cast<uint64_t>(size)) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data()) + offset;
    return size == 2 ? Read16(p, little_) : size == 4 ? Read32(p, little_) : Read64(p, little_);
  }
  // A word of the class's size (the 32- or 64-bit form of a field).
  std::optional<uint64_t> Word(uint64_t offset) const { return Field(offset, wide_ ? 8 : 4); }

  // The zero-ended string at `offset`, at most `limit` bytes long.
  std::optional<std::string> String(uint64_t offset, uint64_t limit) const {
    // substr throws when the start is past the end, so that case is turned away first; a limit
    // reaching past the end is simply cut to it.
    if (offset >= bytes_.size()) return std::nullopt;
    std::string_view rest = bytes_.substr(offset, limit);
    const std::size_t end = rest.find('\0');
    // Without a zero inside the limit there is no result, rather than a truncated name.
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(0, end));
  }

 private:
  unsigned char Byte(std::size_t at) const { return static_cast<unsigned char>(bytes_[at]); }

  std::string_view bytes_;
  bool wide_ = false;
  bool little_ = true;
};

// The program header fields used here, widened to 64 bits so that both classes share the code
// after reading.
struct Segment {
  uint64_t type = 0;
  uint64_t offset = 0;
  uint64_t vaddr = 0;
  uint64_t filesz = 0;
};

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

// The pointer refers to the static table, so it stays valid and must not be freed. Names match
// exactly, including case.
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

bool ParseElfIdentity(std::string_view header, const std::string& name, ElfIdentity* identity, std::string* error) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(header.data());
  const std::size_t got = header.size();
  if (got < EI_NIDENT || std::memcmp(bytes, ELFMAG, SELFMAG) != 0) {
    *error = name + " is not an ELF file";
    return false;
  }
  const unsigned char elf_class = bytes[EI_CLASS];
  const unsigned char data = bytes[EI_DATA];
  if ((elf_class != ELFCLASS32 && elf_class != ELFCLASS64) || (data != ELFDATA2LSB && data != ELFDATA2MSB)) {
    *error = name + " has an ELF header of unknown class or byte order";
    return false;
  }
  // e_ident (16), e_type, e_machine, e_version, then e_entry, e_phoff and e_shoff
  // of the class's word size before e_flags.
  const std::size_t flags_at = elf_class == ELFCLASS32 ? 36 : 48;
  if (got < flags_at + 4) {
    *error = name + " ends inside its ELF header";
    return false;
  }
  const bool little = data == ELFDATA2LSB;
  identity->elf_class = elf_class == ELFCLASS32 ? 32 : 64;
  identity->little_endian = little;
  identity->type = Read16(bytes + 16, little);
  identity->machine = Read16(bytes + 18, little);
  identity->flags = Read32(bytes + flags_at, little);
  return true;
}

bool ReadElfIdentity(const std::string& path, ElfIdentity* identity, std::string* error) {
  platform::UniqueFd fd = platform::OpenFile(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!fd) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::array<char, kElfIdentityBytes> header{};
  const ssize_t got = platform::ReadFullyAt(fd.get(), header.data(), header.size(), 0);
  if (got < 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  return ParseElfIdentity(std::string_view(header.data(), static_cast<std::size_t>(got)), path, identity, error);
}

std::string DescribeElf(const ElfIdentity& identity) {
  std::string text = std::to_string(identity.elf_class) + "-bit " + MachineName(identity.machine);
  if (identity.machine == EM_ARM) {
    // The EABI version is the top byte of the flags: 0x05000400 gives 5, and its 0x400 bit is the
    // hard-float mark, so the text reads "EABI5 hard-float".
    const uint32_t eabi = identity.flags & EF_ARM_EABIMASK;
    text += eabi == 0 ? " old ABI" : " EABI" + std::to_string(eabi >> 24);
    text += (identity.flags & EF_ARM_ABI_FLOAT_HARD) != 0 ? " hard-float" : " soft-float";
  }
  if (!identity.little_endian) text += " big-endian";
  switch (identity.type) {
    case ET_EXEC:
    // Position-independent programs carry ET_DYN, so both types are described as executables.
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

// Collects all segments first, because resolving a string table address may need a PT_LOAD entry
// listed after the dynamic one. An image with no program headers comes out as static.
bool ParseElfLinkage(std::string_view bytes, ElfLinkage* linkage, std::string* error) {
  ElfImage elf(bytes);
  if (!elf.Open(error)) return false;
  const bool wide = elf.wide();
  // e_phoff, e_phentsize and e_phnum; then each program header's type, offset,
  // virtual address and file size (their places differ between the classes).
  const std::optional<uint64_t> phoff = elf.Word(wide ? 32 : 28);
  const std::optional<uint64_t> phentsize = elf.Field(wide ? 54 : 42, 2);
  const std::optional<uint64_t> phnum = elf.Field(wide ? 56 : 44, 2);
  if (!phoff || !phentsize || !phnum) {
    *error = "the ELF header is cut short";
    return false;
  }
  std::vector<Segment> segments;
  for (uint64_t i = 0; i < *phnum; ++i) {
    // Steps by the entry size the header states. The type leads in both classes, but the 64-bit
    // form puts its flags next, which moves the offset field from 4 to 8.
    const uint64_t at = *phoff + i * *phentsize;
    const std::optional<uint64_t> type = elf.Field(at, 4);
    const std::optional<uint64_t> offset = elf.Word(at + (wide ? 8 : 4));
    const std::optional<uint64_t> vaddr = elf.Word(at + (wide ? 16 : 8));
    const std::optional<uint64_t> filesz = elf.Word(at + (wide ? 32 : 16));
    if (!type || !offset || !vaddr || !filesz) {
      *error = "a program header lies outside the file";
      return false;
    }
    segments.push_back({*type, *offset, *vaddr, *filesz});
  }
  // A dynamic entry's string table is named by its address: the loaded segment
  // that holds it gives the file offset.
  auto file_offset_of = [&segments](uint64_t address) -> std::optional<uint64_t> {
    for (const Segment& segment : segments) {
      // The subtraction runs only once the address is known not to be below the segment. With
      // vaddr 0x10000, offset 0x1000 and filesz 0x500, address 0x10234 maps to file offset 0x1234.
      if (segment.type == PT_LOAD && address >= segment.vaddr && address - segment.vaddr < segment.filesz) {
        return segment.offset + (address - segment.vaddr);
      }
    }
    return std::nullopt;
  };

  // Built aside and handed over at the end, so a failure midway leaves the caller's linkage
  // unchanged.
  ElfLinkage result;
  for (const Segment& segment : segments) {
    if (segment.type == PT_INTERP) {
      std::optional<std::string> name = elf.String(segment.offset, segment.filesz);
      if (!name) {
        *error = "the program interpreter lies outside the file";
        return false;
      }
      result.interpreter = *name;
    }
    if (segment.type != PT_DYNAMIC) continue;
    const uint64_t entry_size = wide ? 16 : 8;
    // Holds string table offsets, not names: the table's address and size may come after the
    // DT_NEEDED entries, so names are looked up once the loop is done.
    std::vector<uint64_t> needed;
    std::optional<uint64_t> strtab;
    uint64_t strsz = 0;
    for (uint64_t at = segment.offset; at + entry_size <= segment.offset + segment.filesz; at += entry_size) {
      const std::optional<uint64_t> tag = elf.Word(at);
      // An entry is two words, tag then value, so the value sits half an entry in: 4 bytes for
      // 32-bit, 8 for 64-bit.
      const std::optional<uint64_t> value = elf.Word(at + entry_size / 2);
      if (!tag || !value) {
        *error = "the dynamic section lies outside the file";
        return false;
      }
      if (*tag == DT_NULL) break;
      if (*tag == DT_NEEDED) needed.push_back(*value);
      if (*tag == DT_STRTAB) strtab = *value;
      if (*tag == DT_STRSZ) strsz = *value;
    }
    // A static position-independent program has a dynamic section but needs no library, so the
    // string table is not demanded of it.
    if (needed.empty()) continue;
    const std::optional<uint64_t> table = strtab ? file_offset_of(*strtab) : std::nullopt;
    if (!table) {
      *error = "the dynamic string table lies outside the file";
      return false;
    }
    for (uint64_t name_at : needed) {
      // The limit keeps the name inside the table. If no DT_STRSZ was seen, the size stays 0 and
      // every name is refused.
      std::optional<std::string> name = name_at < strsz ? elf.String(*table + name_at, strsz - name_at) : std::nullopt;
      if (!name) {
        *error = "a needed library's name lies outside the string table";
        return false;
      }
      result.needed.push_back(*name);
    }
  }
  *linkage = std::move(result);
  return true;
}

bool ReadElfLinkage(const std::string& path, ElfLinkage* linkage, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string why;
  if (!ParseElfLinkage(bytes, linkage, &why)) {
    *error = path + ": " + why;
    return false;
  }
  return true;
}

std::string DescribeLinkage(const ElfLinkage& linkage) {
  if (linkage.IsStatic()) return "static";
  std::string names;
  for (const std::string& name : linkage.needed) names += (names.empty() ? "" : ", ") + name;
  // A program can name a loader yet list no libraries; the loader is then all there is to report.
  if (names.empty()) return "dynamic (loader " + linkage.interpreter + ")";
  return "dynamic (needs " + names + ")";
}

bool CheckProgramArch(const std::string& path, const TargetArch& arch, std::string* error) {
  ElfIdentity identity;
  if (!ReadElfIdentity(path, &identity, error)) return false;
  // Every target in the table is little-endian, so byte order is required here instead of being a
  // column there.
  bool fits = identity.machine == arch.machine && identity.elf_class == arch.elf_class && identity.little_endian &&
              (identity.type == ET_EXEC || identity.type == ET_DYN);
  if (fits && arch.machine == EM_ARM) {
    // Both ARM properties must equal the target's, in either direction: a soft-float build fails
    // for armhf and a hard-float build fails for armel.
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
  // Resolved before looking at the components, so an unknown name is refused even when the spec
  // has no update tool.
  const TargetArch* arch = FindTargetArch(arch_name);
  if (arch == nullptr) {
    *error = "unknown architecture \"" + std::string(arch_name) + "\" (known: " + TargetArchNames() + ")";
    return false;
  }
  const int index = roles.IndexOf(Role::kUpdateTool);
  for (const ComponentSource& component : spec.components) {
    // A negative index matches no component, and the check then passes.
    if (index < 0 || component.index != index) continue;
    std::string why;
    if (!CheckProgramArch(component.path, *arch, &why)) {
      *error = "the update tool (entry " + std::to_string(index) + ") must run on the board: " + why;
      return false;
    }
  }
  return true;
}

std::string UpdateToolLinkageWarning(const BuildSpec& spec, const ProfileRoles& roles) {
  const int index = roles.IndexOf(Role::kUpdateTool);
  for (const ComponentSource& component : spec.components) {
    if (index < 0 || component.index != index) continue;
    ElfLinkage linkage;
    std::string why;
    // A tool whose linkage cannot be read gives no warning, the same as a static one; the reason
    // in `why` is dropped.
    if (!ReadElfLinkage(component.path, &linkage, &why) || linkage.IsStatic()) return "";
    std::string names;
    for (const std::string& name : linkage.needed) names += (names.empty() ? "" : ", ") + name;
    // With no libraries listed, a tool that is not static must name a loader, so that is what the
    // warning shows.
    if (names.empty()) names = "the loader " + linkage.interpreter;
    return "the update tool (entry " + std::to_string(index) + ") " + component.path +
           " is dynamically linked and needs " + names +
           ": a board whose root lacks them cannot start it in the second pass (a static build needs none)";
  }
  return "";
}

}  // namespace pkgtool
