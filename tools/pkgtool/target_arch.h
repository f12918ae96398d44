#pragma once
// The architecture a package is built for. The update tool carried in a package is
// run by the board (the installed tool unpacks it to /tmp/busybox and relaunches
// the update with it), so it must be a build for the board's processor and ABI;
// the other components are images that the tool only copies.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "package_builder.h"

namespace pkgtool {

// What an ELF header says about the machine a program is for.
struct ElfIdentity {
  int elf_class = 0;  // 32 or 64
  bool little_endian = false;
  uint16_t type = 0;     // e_type: 2 executable, 3 position-independent executable
  uint16_t machine = 0;  // e_machine
  uint32_t flags = 0;    // e_flags
};

// A target the package tool knows: the ELF machine, word size and ABI flags that
// a program for it carries.
struct TargetArch {
  const char* name;  // as given to --arch: "armhf", "armel", "arm64", "x86_64", "i386"
  uint16_t machine;
  int elf_class;
  // 32-bit ARM only: the EABI version 5 and the float ABI of e_flags.
  bool arm_eabi5 = false;
  bool arm_hard_float = false;
};

// The target of that name, or null.
const TargetArch* FindTargetArch(std::string_view name);
// The names of all targets, comma-separated (for messages).
std::string TargetArchNames();

// The bytes of a file's start that hold its ELF identity.
inline constexpr std::size_t kElfIdentityBytes = 52;

// The ELF identity from the first bytes of a file (`header`, at most
// kElfIdentityBytes are read); `name` names the file in `error`.
bool ParseElfIdentity(std::string_view header, const std::string& name, ElfIdentity* identity, std::string* error);
// Reads the ELF identity of the file at `path`. false with `error` set when the
// file cannot be read or is not an ELF file.
bool ReadElfIdentity(const std::string& path, ElfIdentity* identity, std::string* error);

// A short description such as "32-bit ARM EABI5 hard-float executable".
std::string DescribeElf(const ElfIdentity& identity);

// How a program is linked: the loader it asks for and the shared libraries it
// needs. A board root may hold neither; a static program needs only the kernel.
struct ElfLinkage {
  std::string interpreter;          // PT_INTERP; empty when there is none
  std::vector<std::string> needed;  // the DT_NEEDED entries, in order
  bool IsStatic() const { return interpreter.empty() && needed.empty(); }
};

// Reads the loader and the needed libraries from the program headers of the ELF
// image in `bytes`. false with `error` set when it is not an ELF image or its
// headers point outside it.
bool ParseElfLinkage(std::string_view bytes, ElfLinkage* linkage, std::string* error);
bool ReadElfLinkage(const std::string& path, ElfLinkage* linkage, std::string* error);

// "static", or "dynamic (needs libcurl.so.4, libc.so.6)".
std::string DescribeLinkage(const ElfLinkage& linkage);

// true when the program at `path` is an executable for `arch`; otherwise false with
// `error` saying what the file is instead.
bool CheckProgramArch(const std::string& path, const TargetArch& arch, std::string* error);

// The update tool of `spec` (the component at the entry the profile gives the update
// tool) must be a program for the target `arch_name`. A spec without an update tool
// passes. false with `error` set for an unknown target or a tool for another one.
bool CheckUpdateToolArch(const BuildSpec& spec, const ProfileRoles& roles, std::string_view arch_name,
                         std::string* error);

// A warning when the update tool of `spec` needs shared libraries (naming them),
// which a board's root may lack; empty for a static tool or a spec without one.
std::string UpdateToolLinkageWarning(const BuildSpec& spec, const ProfileRoles& roles);

}  // namespace pkgtool
