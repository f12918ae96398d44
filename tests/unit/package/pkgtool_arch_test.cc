// The package tool's architecture check: the update tool a package carries must be
// a program for the board's processor and ABI (pkgtool build --arch NAME).

#include <elf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "package_test_support.h"
#include "pkgtool/cli.h"
#include "pkgtool/package_builder.h"
#include "pkgtool/profile_roles.h"
#include "pkgtool/target_arch.h"

namespace {

using package_test::Bytes;
using package_test::TempDir;

// The name under which --arch knows the machine this test runs on, or null.
const char* OwnArch() {
#if defined(__arm__) && defined(__ARM_PCS_VFP)
  return "armhf";
#elif defined(__arm__)
  return "armel";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "x86_64";
#elif defined(__i386__)
  return "i386";
#else
  return nullptr;
#endif
}

// An ELF header (and nothing after it) of the given class, byte order, type,
// machine and flags.
Bytes ElfHeader(int elf_class, bool little, uint16_t type, uint16_t machine, uint32_t flags) {
  Bytes header(elf_class == 32 ? 52 : 64, 0);
  header[0] = 0x7f;
  header[1] = 'E';
  header[2] = 'L';
  header[3] = 'F';
  header[EI_CLASS] = elf_class == 32 ? ELFCLASS32 : ELFCLASS64;
  header[EI_DATA] = little ? ELFDATA2LSB : ELFDATA2MSB;
  header[EI_VERSION] = EV_CURRENT;
  auto put = [&](std::size_t at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      const int shift = little ? 8 * i : 8 * (bytes - 1 - i);
      header[at + i] = static_cast<uint8_t>(value >> shift);
    }
  };
  put(16, type, 2);
  put(18, machine, 2);
  put(20, EV_CURRENT, 4);
  put(elf_class == 32 ? 36 : 48, flags, 4);
  return header;
}

Bytes Cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

constexpr uint32_t kArmHardFloat = EF_ARM_EABI_VER5 | EF_ARM_ABI_FLOAT_HARD;
constexpr uint32_t kArmSoftFloat = EF_ARM_EABI_VER5 | EF_ARM_ABI_FLOAT_SOFT;

struct ProgramCase {
  const char* what;
  Bytes content;
  const char* accepted_by;  // the one target that takes it, or null
  const char* armhf_error;  // the end of the armhf refusal ("" when armhf accepts it)
};

std::vector<ProgramCase> ProgramCases() {
  return {
      {"armhf PIE", ElfHeader(32, true, ET_DYN, EM_ARM, kArmHardFloat), "armhf", ""},
      {"armhf static", ElfHeader(32, true, ET_EXEC, EM_ARM, kArmHardFloat), "armhf", ""},
      {"armel", ElfHeader(32, true, ET_DYN, EM_ARM, kArmSoftFloat), "armel",
       " is a 32-bit ARM EABI5 soft-float executable, not a program for armhf"},
      {"old-ABI ARM", ElfHeader(32, true, ET_EXEC, EM_ARM, 0), nullptr,
       " is a 32-bit ARM old ABI soft-float executable, not a program for armhf"},
      {"big-endian ARM", ElfHeader(32, false, ET_EXEC, EM_ARM, kArmHardFloat), nullptr,
       " is a 32-bit ARM EABI5 hard-float big-endian executable, not a program for armhf"},
      {"ARM object", ElfHeader(32, true, ET_REL, EM_ARM, kArmHardFloat), nullptr,
       " is a 32-bit ARM EABI5 hard-float object file, not a program for armhf"},
      {"x86-64", ElfHeader(64, true, ET_DYN, EM_X86_64, 0), "x86_64",
       " is a 64-bit x86-64 executable, not a program for armhf"},
      {"AArch64", ElfHeader(64, true, ET_DYN, EM_AARCH64, 0), "arm64",
       " is a 64-bit AArch64 executable, not a program for armhf"},
      {"i386", ElfHeader(32, true, ET_EXEC, EM_386, 0), "i386", " is a 32-bit x86 executable, not a program for armhf"},
      {"shell script", Bytes{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'}, nullptr, " is not an ELF file"},
      {"cut header", Cut(ElfHeader(32, true, ET_EXEC, EM_ARM, kArmHardFloat), 30), nullptr,
       " ends inside its ELF header"},
  };
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(TargetArchTest, EachProgramFitsOnlyItsOwnTarget) {
  TempDir dir;
  for (const ProgramCase& c : ProgramCases()) {
    const std::string path = dir.File("tool");
    package_test::WriteBytes(path, c.content);
    for (const char* name : {"armhf", "armel", "arm64", "x86_64", "i386"}) {
      const pkgtool::TargetArch* arch = pkgtool::FindTargetArch(name);
      ASSERT_NE(arch, nullptr) << name;
      std::string error;
      const bool fits = pkgtool::CheckProgramArch(path, *arch, &error);
      const bool expected = c.accepted_by != nullptr && std::string(c.accepted_by) == name;
      EXPECT_EQ(fits, expected) << c.what << " for " << name << ": " << error;
      if (std::string(name) == "armhf" && !fits) {
        EXPECT_EQ(error, path + c.armhf_error) << c.what;
      }
    }
  }
}

TEST(TargetArchTest, AMissingFileAndAnUnknownTargetAreNamed) {
  std::string error;
  EXPECT_FALSE(pkgtool::CheckProgramArch("/nonexistent/update", *pkgtool::FindTargetArch("armhf"), &error));
  EXPECT_EQ(error, "cannot open /nonexistent/update: No such file or directory");
  EXPECT_EQ(pkgtool::FindTargetArch("arm"), nullptr);
  EXPECT_EQ(pkgtool::FindTargetArch("ARMHF"), nullptr);

  pkgtool::BuildSpec spec;
  pkgtool::ProfileRoles roles;
  ASSERT_TRUE(pkgtool::RolesOfProfile(9, &roles));
  EXPECT_FALSE(pkgtool::CheckUpdateToolArch(spec, roles, "mips", &error));
  EXPECT_EQ(error, "unknown architecture \"mips\" (known: armhf, armel, arm64, x86_64, i386)");
}

TEST(TargetArchTest, OnlyTheUpdateToolEntryIsChecked) {
  TempDir dir;
  pkgtool::ProfileRoles roles;
  ASSERT_TRUE(pkgtool::RolesOfProfile(9, &roles));
  const int tool = roles.IndexOf(pkgtool::Role::kUpdateTool);
  ASSERT_EQ(tool, 8);
  const std::string x86 = dir.File("update-x86");
  const std::string arm = dir.File("update-arm");
  package_test::WriteBytes(x86, ElfHeader(64, true, ET_DYN, EM_X86_64, 0));
  package_test::WriteBytes(arm, ElfHeader(32, true, ET_DYN, EM_ARM, kArmHardFloat));

  pkgtool::BuildSpec spec;
  std::string error;
  // No update tool: nothing to check. Other entries are images, whatever they hold.
  spec.components = {{3, x86, "uImage", 0}, {4, x86, "program.img", 0}};
  EXPECT_TRUE(pkgtool::CheckUpdateToolArch(spec, roles, "armhf", &error)) << error;

  spec.components.push_back({tool, arm, "update", 0});
  EXPECT_TRUE(pkgtool::CheckUpdateToolArch(spec, roles, "armhf", &error)) << error;
  EXPECT_FALSE(pkgtool::CheckUpdateToolArch(spec, roles, "x86_64", &error));
  EXPECT_EQ(error, "the update tool (entry 8) must run on the board: " + arm +
                       " is a 32-bit ARM EABI5 hard-float executable, not a program for x86_64");
}

// pkgtool build --arch: refused with one line and status 2 and no package when the
// update tool is for another machine; built when it fits. The test's own executable
// stands in for the update tool.
class BuildArchCommandTest : public ::testing::Test {
 protected:
  int Build(const std::vector<std::string>& extra, std::string* err_text) {
    kernel_ = dir_.File("uImage");
    package_test::WriteBytes(kernel_, package_test::RandomBytes(5000, 1));
    std::vector<std::string> words = {"pkgtool",       "build",    "-o",    dir_.File("Program.bin"), "--board",
                                      "NVR-9",         "--kernel", kernel_, "--inner-version",        "TKSLV300R006B13",
                                      "--pub-version", "V1.0"};
    words.insert(words.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    const int status = pkgtool::RunPkgtool(static_cast<int>(words.size()), argv.data(), out, err);
    std::rewind(err);
    char buffer[1024];
    err_text->clear();
    while (std::fgets(buffer, sizeof buffer, err) != nullptr) *err_text += buffer;
    std::fclose(out);
    std::fclose(err);
    return status;
  }
  bool PackageExists() const {
    FILE* f = std::fopen(dir_.File("Program.bin").c_str(), "rb");
    if (f != nullptr) std::fclose(f);
    return f != nullptr;
  }
  TempDir dir_;
  std::string kernel_;
};

TEST_F(BuildArchCommandTest, TheUpdateToolMustBeForTheGivenArchitecture) {
  if (OwnArch() == nullptr) GTEST_SKIP() << "no --arch name for this machine";
  const std::string self = "/proc/self/exe";
  std::string err;
  ASSERT_EQ(Build({"--update-tool", self, "--arch", OwnArch()}, &err), pkgtool::kExitOk) << err;
  EXPECT_TRUE(PackageExists());
  std::remove(dir_.File("Program.bin").c_str());

  const char* other = std::string(OwnArch()) == "armhf" ? "x86_64" : "armhf";
  EXPECT_EQ(Build({"--update-tool", self, "--arch", other}, &err), pkgtool::kExitBadInput);
  EXPECT_EQ(err.find("pkgtool build: the update tool (entry 8) must run on the board: /proc/self/exe is a "), 0u)
      << err;
  EXPECT_TRUE(EndsWith(err, std::string(", not a program for ") + other + "\n")) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_FALSE(PackageExists());

  // Without --arch nothing is checked; an unknown name is refused.
  EXPECT_EQ(Build({"--update-tool", kernel_}, &err), pkgtool::kExitOk) << err;
  EXPECT_EQ(Build({"--update-tool", self, "--arch", "vax"}, &err), pkgtool::kExitBadInput);
  EXPECT_EQ(err, "pkgtool build: unknown architecture \"vax\" (known: armhf, armel, arm64, x86_64, i386)\n");
}

}  // namespace
