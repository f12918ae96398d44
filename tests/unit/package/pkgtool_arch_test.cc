// The package tool's architecture check: the update tool a package carries must be
// a program for the board's processor and ABI (pkgtool build --arch NAME).

#include <elf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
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
  // Reached when __ARM_PCS_VFP is not defined. Both ARM ABIs define __arm__, so the hard-float
  // test has to stay ahead of this one, or a hard-float host would be named armel.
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
  // 52 and 64 are the ELF header sizes of the two classes. Bytes that are not set below stay zero,
  // so the header announces no program headers until LinkedElf fills them in.
  Bytes header(elf_class == 32 ? 52 : 64, 0);
  header[0] = 0x7f;
  header[1] = 'E';
  header[2] = 'L';
  header[3] = 'F';
  header[EI_CLASS] = elf_class == 32 ? ELFCLASS32 : ELFCLASS64;
  header[EI_DATA] = little ? ELFDATA2LSB : ELFDATA2MSB;
  header[EI_VERSION] = EV_CURRENT;
  // Writes one byte at a time by shifting, so the result does not depend on the host's byte order.
  // EM_ARM (40) in two bytes becomes 28 00 when little is true and 00 28 when it is false.
  auto put = [&](std::size_t at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      const int shift = little ? 8 * i : 8 * (bytes - 1 - i);
      header[at + i] = static_cast<uint8_t>(value >> shift);
    }
  };
  put(16, type, 2);
  put(18, machine, 2);
  put(20, EV_CURRENT, 4);
  // e_flags follows three address-sized fields that start at offset 24: 24 + 3 * 4 = 36 in the
  // 32-bit header, 24 + 3 * 8 = 48 in the 64-bit one.
  put(elf_class == 32 ? 36 : 48, flags, 4);
  return header;
}

// Works on its own copy, so the caller's bytes keep their length. A size beyond the end would pad
// with zeros instead of cutting.
Bytes Cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// On ARM the machine number is the same for both float ABIs; these flags alone separate armhf from
// armel.
constexpr uint32_t kArmHardFloat = EF_ARM_EABI_VER5 | EF_ARM_ABI_FLOAT_HARD;
constexpr uint32_t kArmSoftFloat = EF_ARM_EABI_VER5 | EF_ARM_ABI_FLOAT_SOFT;

// One program and the verdict expected for it. The error holds just the end of the message,
// because the path in front of it is known only once the test has made its directory.
struct ProgramCase {
  const char* what;
  Bytes content;
  const char* accepted_by;  // the one target that takes it, or null
  const char* armhf_error;  // the end of the armhf refusal ("" when armhf accepts it)
};

// The refused ARM rows differ from the accepted armhf header in flags, byte order or file type, so
// each of those checks is exercised apart from the machine number. The cut header keeps 30 bytes:
// the machine at offset 18 is still there, but the flags at 36 are gone.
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

// A small 32- or 64-bit little-endian ELF executable: one loaded segment over the
// whole file at 0x10000, then the optional interpreter and dynamic section with
// DT_NEEDED entries for `needed` and their string table.
struct ElfLinkSpec {
  // The defaults describe a static 32-bit program; the inspect test below relies on this when it
  // passes an empty spec.
  int elf_class = 32;
  const char* interpreter = nullptr;
  std::vector<std::string> needed;
  bool dynamic = false;            // a dynamic section even without needed libraries
  // Leaves the string table itself intact and moves just the references to it, which gives a file
  // that is well formed except for its library names.
  uint64_t needed_name_shift = 0;  // added to every DT_NEEDED offset
};

ElfLinkSpec Linked(int elf_class, const char* interpreter = nullptr, std::vector<std::string> needed = {},
                   bool dynamic = false) {
  ElfLinkSpec spec;
  spec.elf_class = elf_class;
  spec.interpreter = interpreter;
  spec.needed = std::move(needed);
  spec.dynamic = dynamic;
  return spec;
}

// Builds the file front to back: ELF header, room for the program headers, interpreter, string
// table, dynamic section. The program headers are filled in last, because their offsets and sizes
// are known only after the data is placed. A 64-bit spec yields an x86-64 program, any other an
// armhf one.
Bytes LinkedElf(const ElfLinkSpec& spec) {
  const bool wide = spec.elf_class == 64;
  Bytes file = ElfHeader(spec.elf_class, true, ET_EXEC, wide ? EM_X86_64 : EM_ARM, wide ? 0 : kArmHardFloat);
  // Grows the file with zeros when a write goes past the end, so skipped bytes such as alignment
  // gaps read as zero. It writes little endian only, matching the header made above.
  auto put = [&file](std::size_t at, uint64_t value, int bytes) {
    if (file.size() < at + bytes) file.resize(at + bytes, 0);
    for (int i = 0; i < bytes; ++i) file[at + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  const int word = wide ? 8 : 4;
  const std::size_t ph_size = wide ? 56 : 32;
  const bool has_dynamic = spec.dynamic || !spec.needed.empty();
  // The two conditions count as 0 or 1. The sum must equal the number of header() calls below,
  // since the data starts right behind this many entries; one call more would overwrite the
  // interpreter or the strings.
  const std::size_t count = 1 + (spec.interpreter != nullptr) + has_dynamic;
  const std::size_t ph_at = file.size();
  put(wide ? 32 : 28, ph_at, word);  // e_phoff
  put(wide ? 54 : 42, ph_size, 2);   // e_phentsize
  put(wide ? 56 : 44, count, 2);     // e_phnum
  // For a static 32-bit program this is 52 + 1 * 32 = 84.
  std::size_t data_at = ph_at + count * ph_size;
  std::size_t next_ph = ph_at;
  constexpr uint64_t kBase = 0x10000;
  // Fills the next program header: type, file offset, virtual address and file size. The field
  // offsets differ by class because the 64-bit layout moves the segment flags up to offset 4.
  // Memory size, flags and alignment stay zero.
  auto header = [&](uint32_t type, uint64_t offset, uint64_t size) {
    put(next_ph, type, 4);
    put(next_ph + (wide ? 8 : 4), offset, word);
    put(next_ph + (wide ? 16 : 8), kBase + offset, word);
    put(next_ph + (wide ? 32 : 16), size, word);
    next_ph += ph_size;
  };
  // Kept apart because data_at moves past the name, while the PT_INTERP header written later needs
  // its start.
  std::size_t interp_at = data_at;
  if (spec.interpreter != nullptr) {
    const std::string name = spec.interpreter;
    // Runs one step past the last character to write the terminating NUL, which the PT_INTERP size
    // also counts.
    for (std::size_t i = 0; i <= name.size(); ++i) put(data_at + i, i < name.size() ? name[i] : 0, 1);
    data_at += name.size() + 1;
  }
  const std::size_t strtab_at = data_at;
  std::vector<uint64_t> name_offsets;
  // The table opens with a NUL, so offset 0 is the empty name and the first library sits at 1. For
  // libcurl.so.4 and libc.so.6 the offsets are 1 and 1 + 12 + 1 = 14.
  std::string strings(1, '\0');
  for (const std::string& name : spec.needed) {
    name_offsets.push_back(strings.size());
    strings += name + '\0';
  }
  for (std::size_t i = 0; i < strings.size(); ++i) put(strtab_at + i, static_cast<uint8_t>(strings[i]), 1);
  // Rounds up to a multiple of 8. With libc.so.6 alone in a 32-bit file the strings start at 116
  // and end at 127, so the dynamic section starts at 134 / 8 * 8 = 128.
  const std::size_t dynamic_at = (strtab_at + strings.size() + 7) / 8 * 8;
  std::size_t entry = dynamic_at;
  auto dyn = [&](uint64_t tag, uint64_t value) {
    put(entry, tag, word);
    put(entry + word, value, word);
    entry += 2 * word;
  };
  if (has_dynamic) {
    for (uint64_t offset : name_offsets) dyn(DT_NEEDED, offset + spec.needed_name_shift);
    // DT_STRTAB holds a virtual address, not a file offset, so a reader has to map it back through
    // the loaded segment to find the names.
    dyn(DT_STRTAB, kBase + strtab_at);
    dyn(DT_STRSZ, strings.size());
    // The DT_NULL entry ends the list and is included in the section's size.
    dyn(DT_NULL, 0);
  }
  // The loaded segment first; the others inside it.
  header(PT_LOAD, 0, entry);
  if (spec.interpreter != nullptr) header(PT_INTERP, interp_at, std::string(spec.interpreter).size() + 1);
  if (has_dynamic) header(PT_DYNAMIC, dynamic_at, entry - dynamic_at);
  // Without a dynamic section the last write may stop short of the rounded end. A static 32-bit
  // file has 85 bytes here while the segment claims 88; padding keeps the segment inside the file.
  if (file.size() < entry) file.resize(entry, 0);
  return file;
}

// Feeds generated files to the parser and compares the libraries in their original order. A
// dynamic section alone does not make a program dynamic; an interpreter does, even with no library
// listed.
TEST(ElfLinkageTest, TheLoaderAndNeededLibrariesComeFromTheProgramHeaders) {
  const struct {
    const char* what;
    ElfLinkSpec spec;
    bool is_static;
    const char* described;
  } cases[] = {
      {"static", Linked(32), true, "static"},
      {"static, 64-bit", Linked(64), true, "static"},
      {"static PIE (a dynamic section, no libraries)", Linked(32, nullptr, {}, true), true, "static"},
      {"dynamic", Linked(32, "/lib/ld-linux-armhf.so.3", {"libcurl.so.4", "libc.so.6"}), false,
       "dynamic (needs libcurl.so.4, libc.so.6)"},
      {"dynamic, 64-bit", Linked(64, "/lib64/ld-linux-x86-64.so.2", {"libc.so.6"}), false, "dynamic (needs libc.so.6)"},
      {"a loader and no libraries", Linked(32, "/lib/ld-linux-armhf.so.3"), false,
       "dynamic (loader /lib/ld-linux-armhf.so.3)"},
  };
  for (const auto& c : cases) {
    pkgtool::ElfLinkage linkage;
    std::string error;
    const Bytes file = LinkedElf(c.spec);
    ASSERT_TRUE(pkgtool::ParseElfLinkage(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()),
                                         &linkage, &error))
        << c.what << ": " << error;
    EXPECT_EQ(linkage.IsStatic(), c.is_static) << c.what;
    EXPECT_EQ(linkage.needed, c.spec.needed) << c.what;
    EXPECT_EQ(pkgtool::DescribeLinkage(linkage), c.described) << c.what;
  }
}

TEST(ElfLinkageTest, HeadersThatPointOutsideTheFileAreRefused) {
  ElfLinkSpec beyond_strings = Linked(32, nullptr, {"libc.so.6"});
  // The name's offset becomes 1 + 1000, far beyond a string table of 11 bytes.
  beyond_strings.needed_name_shift = 1000;
  // This file has 160 bytes and its dynamic section covers 128 to 160. Cutting 12 bytes below
  // leaves the program headers whole but ends the file at 148, inside that section.
  const Bytes linked = LinkedElf(Linked(32, nullptr, {"libc.so.6"}));
  Bytes many_headers = LinkedElf(Linked(32));
  // Changes the low byte of the count, giving 255 headers of 32 bytes in a file of 88 bytes.
  many_headers[44] = 0xff;  // e_phnum far past the end of the file
  const struct {
    const char* what;
    Bytes file;
    const char* error;
  } cases[] = {
      {"a name past the string table", LinkedElf(beyond_strings),
       "a needed library's name lies outside the string table"},
      {"a dynamic section past the end", Cut(linked, linked.size() - 12), "the dynamic section lies outside the file"},
      {"program headers past the end", many_headers, "a program header lies outside the file"},
      {"no ELF file", Bytes{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'}, "not an ELF file"},
  };
  for (const auto& c : cases) {
    pkgtool::ElfLinkage linkage;
    std::string error;
    EXPECT_FALSE(pkgtool::ParseElfLinkage(std::string_view(reinterpret_cast<const char*>(c.file.data()), c.file.size()),
                                          &linkage, &error))
        << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
}

// The length is compared first; otherwise the subtraction would wrap around for a text shorter
// than the ending.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Tries each program against all five targets, so a row also proves that the other targets refuse
// it. The wording is compared for armhf alone.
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
      // The null test must come first, because a std::string cannot be made from a null pointer.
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
  // Names must match whole and in lower case: a prefix of armhf is not enough.
  EXPECT_EQ(pkgtool::FindTargetArch("arm"), nullptr);
  EXPECT_EQ(pkgtool::FindTargetArch("ARMHF"), nullptr);

  pkgtool::BuildSpec spec;
  pkgtool::ProfileRoles roles;
  ASSERT_TRUE(pkgtool::RolesOfProfile(9, &roles));
  // No component was added to the spec, yet the call fails: an unknown name is refused even when
  // there is no update tool to check.
  EXPECT_FALSE(pkgtool::CheckUpdateToolArch(spec, roles, "mips", &error));
  EXPECT_EQ(error, "unknown architecture \"mips\" (known: armhf, armel, arm64, x86_64, i386)");
}

TEST(TargetArchTest, OnlyTheUpdateToolEntryIsChecked) {
  TempDir dir;
  pkgtool::ProfileRoles roles;
  ASSERT_TRUE(pkgtool::RolesOfProfile(9, &roles));
  const int tool = roles.IndexOf(pkgtool::Role::kUpdateTool);
  // The error text expected below spells out entry 8, so a changed index stops the test here
  // first.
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
  // Entries 3 and 4 hold x86-64 programs and do not help: the verdict rests on the update tool's
  // own content.
  EXPECT_FALSE(pkgtool::CheckUpdateToolArch(spec, roles, "x86_64", &error));
  EXPECT_EQ(error, "the update tool (entry 8) must run on the board: " + arm +
                       " is a 32-bit ARM EABI5 hard-float executable, not a program for x86_64");
}

// pkgtool build --arch: refused with one line and status 2 and no package when the
// update tool is for another machine; built when it fits. The test's own executable
// stands in for the update tool.
class BuildArchCommandTest : public ::testing::Test {
 protected:
  // Runs the build command inside this process and returns its exit status, with its standard
  // error in err_text. The words in extra follow a complete command line, so a test adds only what
  // it is about.
  int Build(const std::vector<std::string>& extra, std::string* err_text) {
    kernel_ = dir_.File("uImage");
    package_test::WriteBytes(kernel_, package_test::RandomBytes(5000, 1));
    std::vector<std::string> words = {"pkgtool",       "build",    "-o",    dir_.File("Program.bin"), "--board",
                                      "NVR-9",         "--kernel", kernel_, "--inner-version",        "TKSLV300R006B13",
                                      "--pub-version", "B10R03P02"};
    words.insert(words.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must be complete before this loop; a later
    // insertion could move them and leave the pointers dangling.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    const int status = pkgtool::RunPkgtool(static_cast<int>(words.size()), argv.data(), out, err);
    // The stream was just written to; it has to be repositioned before it can be read, and reading
    // must begin at the start.
    std::rewind(err);
    char buffer[1024];
    // Tests reuse one string for several builds, so the text of the previous run has to go.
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
  // Set by Build, so it is empty until the first build of a test has run.
  std::string kernel_;
};

TEST_F(BuildArchCommandTest, TheUpdateToolMustBeForTheGivenArchitecture) {
  if (OwnArch() == nullptr) GTEST_SKIP() << "no --arch name for this machine";
  // Build runs the tool within this process, so this link leads to the test executable. In a child
  // process it would name the child's program instead.
  const std::string self = "/proc/self/exe";
  std::string err;
  ASSERT_EQ(Build({"--update-tool", self, "--arch", OwnArch()}, &err), pkgtool::kExitOk) << err;
  EXPECT_TRUE(PackageExists());
  // Removed so that the check after the refused build cannot find this earlier package.
  std::remove(dir_.File("Program.bin").c_str());

  // Picks a target that is sure to differ from the host: x86_64 on an armhf machine, armhf on all
  // others.
  const char* other = std::string(OwnArch()) == "armhf" ? "x86_64" : "armhf";
  EXPECT_EQ(Build({"--update-tool", self, "--arch", other}, &err), pkgtool::kExitBadInput);
  EXPECT_EQ(err.find("pkgtool build: the update tool (entry 8) must run on the board: /proc/self/exe is a "), 0u)
      << err;
  EXPECT_TRUE(EndsWith(err, std::string(", not a program for ") + other + "\n")) << err;
  // The first newline is also the last character, so the message is exactly one line.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_FALSE(PackageExists());

  // A dynamically linked test executable (the host's) makes the build warn, naming
  // the libraries; a static one (the board build's) does not.
  pkgtool::ElfLinkage own;
  std::string why;
  // The linkage of the test executable depends on how it was built, so it is read here to choose
  // which outcome to expect.
  ASSERT_TRUE(pkgtool::ReadElfLinkage(self, &own, &why)) << why;
  ASSERT_EQ(Build({"--update-tool", self, "--arch", OwnArch()}, &err), pkgtool::kExitOk) << err;
  if (own.IsStatic()) {
    EXPECT_EQ(err, "");
  } else {
    EXPECT_EQ(err.find("pkgtool build: warning: the update tool (entry 8) /proc/self/exe is dynamically linked and "
                       "needs "),
              0u)
        << err;
    EXPECT_NE(err.find("libc.so.6"), std::string::npos) << err;
    EXPECT_TRUE(EndsWith(err,
                         ": a board whose root lacks them cannot start it in the second pass (a static build "
                         "needs none)\n"))
        << err;
  }

  // Without --arch nothing is checked; an unknown name is refused.
  EXPECT_EQ(Build({"--update-tool", kernel_}, &err), pkgtool::kExitOk) << err;
  EXPECT_EQ(Build({"--update-tool", self, "--arch", "vax"}, &err), pkgtool::kExitBadInput);
  EXPECT_EQ(err, "pkgtool build: unknown architecture \"vax\" (known: armhf, armel, arm64, x86_64, i386)\n");
}

// A static armhf update tool: no warning, and inspect reports it static; a dynamic
// one is reported with the libraries it needs.
TEST_F(BuildArchCommandTest, InspectTellsWhetherTheUpdateToolIsStatic) {
  // The empty spec of the first row is the default one, a static 32-bit hard-float ARM program,
  // which is why both rows pass --arch armhf.
  const struct {
    const char* what;
    ElfLinkSpec spec;
    const char* line;
    const char* json;
  } cases[] = {
      {"static",
       {},
       "update tool    static (entry 8): needs nothing but the kernel\n",
       "\"update_tool\": {\n    \"linkage\": \"static\",\n    \"needed\": [],"},
      {"dynamic", Linked(32, "/lib/ld-linux-armhf.so.3", {"libcurl.so.4", "libc.so.6"}),
       "update tool    dynamic (entry 8): needs libcurl.so.4, libc.so.6\n",
       "\"update_tool\": {\n    \"linkage\": \"dynamic\",\n    \"needed\": [\n      \"libcurl.so.4\",\n      "
       "\"libc.so.6\"\n    ],"},
  };
  for (const auto& c : cases) {
    const std::string tool = dir_.File("update");
    package_test::WriteBytes(tool, LinkedElf(c.spec));
    std::string err;
    ASSERT_EQ(Build({"--update-tool", tool, "--arch", "armhf"}, &err), pkgtool::kExitOk) << c.what << err;
    // The build succeeds in both rows; it prints something exactly when the program needs
    // libraries.
    EXPECT_EQ(err.empty(), c.spec.needed.empty()) << c.what << ": " << err;
    for (const bool json : {false, true}) {
      std::vector<std::string> words = {"pkgtool", "inspect", dir_.File("Program.bin")};
      // Appended before the pointers are collected below, for the same reason as in Build.
      if (json) words.push_back("--json");
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      FILE* out = std::tmpfile();
      ASSERT_EQ(pkgtool::RunPkgtool(static_cast<int>(words.size()), argv.data(), out, stderr), pkgtool::kExitOk);
      std::rewind(out);
      std::string text;
      char buffer[1024];
      while (std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
      std::fclose(out);
      EXPECT_NE(text.find(json ? c.json : c.line), std::string::npos) << c.what << "\n" << text;
    }
    // The next round must inspect its own package, not one left over from this round.
    std::remove(dir_.File("Program.bin").c_str());
  }
}

}  // namespace
