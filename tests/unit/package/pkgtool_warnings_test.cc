// pkgtool build and check warn, naming the image or field and the reason, of a
// package a board would refuse or install to its harm; one that would destroy an
// input is not built. The real executable runs on files of a scratch folder.

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "package_test_support.h"
#include "pkgtool_run.h"

namespace {

using package_test::TempDir;

using package_test::ToolRun;

ToolRun Spawn(const TempDir& dir, const std::vector<std::string>& words) {
  std::vector<std::string> text;
  for (const std::string& word : words) {
    // "@name" is a file of the scratch folder.
    text.push_back(word.size() > 1 && word[0] == '@' ? dir.File(word.substr(1)) : word);
  }
  return package_test::RunPkgtool(dir, text);
}

// The first bytes of an ELF file: 32-bit little-endian, of that type and machine.
std::vector<uint8_t> ElfHeader(uint16_t type, uint16_t machine) {
  std::vector<uint8_t> bytes(64, 0);
  std::memcpy(bytes.data(), ELFMAG, SELFMAG);
  bytes[EI_CLASS] = ELFCLASS32;
  bytes[EI_DATA] = ELFDATA2LSB;
  bytes[EI_VERSION] = EV_CURRENT;
  bytes[16] = static_cast<uint8_t>(type);
  bytes[18] = static_cast<uint8_t>(machine);
  bytes[20] = EV_CURRENT;
  return bytes;
}

using Words = std::vector<std::string>;
// A package every board of profile 9 accepts; the cases change a part of it.
const Words kHead = {"--board", "NVR-9", "--inner-version", "TKSLV300R006B13", "--pub-version", "B10R03P02"};
const Words kKernel = {"--kernel", "@kernel.img"};

Words Join(std::initializer_list<Words> parts) {
  Words all;
  for (const Words& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct WarningCase {
  const char* name;
  Words build;                        // after "build -o @out.img"
  Words check;                        // when not empty: then "check @out.img" with these words
  int status;                         // of build
  std::vector<std::string> said;      // each in the standard error of the last command
  std::vector<std::string> not_said;  // none of these in it
};

void PrintTo(const WarningCase& c, std::ostream* os) {
  *os << c.name;
}

class PkgtoolWarningsTest : public ::testing::TestWithParam<WarningCase> {
 protected:
  void SetUp() override {
    package_test::WriteBytes(dir_.File("kernel.img"), package_test::RandomBytes(5000, 1));
    package_test::WriteBytes(dir_.File("uImage"), package_test::RandomBytes(100, 2));
    // An earlier output: a file that a case may name as an input too.
    package_test::WriteBytes(dir_.File("out.img"), package_test::RandomBytes(5000, 5));
    // The kernel partitions: 4 MiB in layout 24 (NOR), 4.5 MiB in layout 25 (eMMC),
    // 10 MiB in layout 23 (NAND).
    package_test::WriteBytes(dir_.File("nand-kernel.img"), package_test::RandomBytes(0xA00001, 6));
    package_test::WriteBytes(dir_.File("nor-kernel.img"), package_test::RandomBytes(0x400001, 3));
    package_test::WriteBytes(dir_.File("emmc-kernel.img"), package_test::RandomBytes(0x480001, 4));
    package_test::WriteBytes(dir_.File("object.o"), ElfHeader(ET_REL, EM_ARM));
    package_test::WriteBytes(dir_.File("mips-tool"), ElfHeader(ET_EXEC, EM_MIPS));
    package_test::WriteBytes(dir_.File("arm-tool"), ElfHeader(ET_EXEC, EM_ARM));
    const std::string version = "PUB:B10R03P01\nINN:TKSLV300R006B13\n";
    package_test::WriteBytes(dir_.File("version"), std::vector<uint8_t>(version.begin(), version.end()));
  }
  TempDir dir_;
};

TEST_P(PkgtoolWarningsTest, SaysWhatTheBoardWouldDo) {
  const WarningCase& c = GetParam();
  ToolRun run = Spawn(dir_, Join({{"build", "-o", "@out.img"}, c.build}));
  ASSERT_EQ(run.status, c.status) << run.err;
  if (!c.check.empty()) {
    ASSERT_EQ(run.status, 0);
    run = Spawn(dir_, Join({{"check", "@out.img"}, c.check}));
  }
  for (const std::string& text : c.said) EXPECT_NE(run.err.find(text), std::string::npos) << text << "\n" << run.err;
  for (const std::string& text : c.not_said)
    EXPECT_EQ(run.err.find(text), std::string::npos) << text << "\n" << run.err;
}

const WarningCase kCases[] = {
    {"ASoundPackageHasNone", Join({kHead, kKernel, {"--update-tool", "@arm-tool"}}), {}, 0, {}, {"warning"}},
    {"NoBoard",
     Join({{"--inner-version", "TKSLV300R006B13", "--pub-version", "B10R03P02"}, kKernel}),
     {},
     0,
     {"pkgtool build: warning: compatible boards: the package names none; every board refuses it"},
     {}},
    {"NoImage", kHead, {}, 0, {"pkgtool build: warning: images: the package carries none"}, {}},
    {"PublicVersionOutsideTheGrammar",
     Join({{"--board", "NVR-9", "--inner-version", "TKSLV300R006B13", "--pub-version", "1.2.4"}, kKernel}),
     {},
     0,
     {"warning: public version \"1.2.4\": not of the board's version grammar", "says \"Invalid img version 1.2.4\""},
     {}},
    {"NoPublicVersion",
     Join({{"--board", "NVR-9", "--inner-version", "TKSLV300R006B13"}, kKernel}),
     {},
     0,
     {"warning: public version: none"},
     {}},
    {"ATestVersionIsNotRead",
     Join({{"--board", "NVR-9", "--inner-version", "TKSLV300R006B13", "--pub-version", "build 7T"}, kKernel}),
     {},
     0,
     {},
     {"warning"}},
    {"InnerVersionOfTwoWords",
     Join({{"--board", "NVR-9", "--inner-version", "TKSLV300 R006", "--pub-version", "B10R03P02"}, kKernel}),
     {},
     0,
     {"warning: inner version \"TKSLV300 R006\": not one word"},
     {}},
    {"UpdateToolThatIsNoElfFile",
     Join({kHead, kKernel, {"--update-tool", "@uImage"}}),
     {},
     0,
     {"warning: update tool image ", "uImage: not an ELF executable (", "no second pass starts"},
     {}},
    {"UpdateToolThatIsAnObjectFile",
     Join({kHead, kKernel, {"--update-tool", "@object.o"}}),
     {},
     0,
     {"object.o: an ELF file of type 1, not an executable"},
     {}},
    {"UpdateToolForAnotherMachine",
     Join({kHead, kKernel, {"--update-tool", "@mips-tool"}}),
     {},
     0,
     {"mips-tool: a 32-bit", "neither for an ARM board nor for this machine"},
     {}},
    {"UpdateToolForThisMachine", Join({kHead, kKernel, {"--update-tool", PKGTOOL_PATH}}), {}, 0, {}, {"warning"}},
    {"KernelLargerThanItsNorPartition",
     Join({kHead, {"--profile", "12", "--layout", "24", "--kernel", "@nor-kernel.img"}}),
     {},
     0,
     {"warning: kernel image ",
      "nor-kernel.img: the board refuses to write it with its partition \"kernel\" of layout "
      "24 (image of 4194305 bytes at 0x200000 does not fit in /dev/mtd4 (0x200000 to 0x600000))"},
     {}},
    {"KernelLargerThanThePartitionOfItsProfilesLayout",
     Join({kHead, {"--profile", "16", "--kernel", "@emmc-kernel.img"}}),
     {},
     0,
     {"emmc-kernel.img: the board refuses to write it with its partition \"kernel\" of layout 25 (image of 4718593 "
      "bytes does not fit in /dev/mmcblk0p4 (4718592 bytes))"},
     {}},
    {"KernelLargerThanItsNandPartition",
     Join({kHead, {"--kernel", "@nand-kernel.img"}}),
     {},
     0,
     {"nand-kernel.img: the board refuses to write it with its partition \"kernel\" of layout 23 (image of 10485761 "
      "bytes does not fit in /dev/mtd4 (10485760 bytes))"},
     {}},
    {"KernelThatFitsItsEmmcPartition", Join({kHead, {"--profile", "16"}, kKernel}), {}, 0, {}, {"warning"}},
    {"DowngradeWithoutAnUpdateTool",
     Join({{"--board", "NVR-9", "--inner-version", "TKSLV300R006B13", "--pub-version", "B10R03P00"},
           kKernel,
           {"--version-file", "@version"}}),
     {},
     0,
     {"warning: public version \"B10R03P00\": not newer than the board's \"B10R03P01\"", "a downgrade"},
     {}},
    {"DowngradeThatTheSecondPassRefuses",
     Join({{"--board", "NVR-9", "--inner-version", "TKSLV300R006B13", "--pub-version", "B10R03P00"},
           kKernel,
           {"--update-tool", "@arm-tool", "--version-file", "@version"}}),
     {},
     0,
     {},
     {"downgrade"}},
    {"UpgradeWithoutAnUpdateTool", Join({kHead, kKernel, {"--version-file", "@version"}}), {}, 0, {}, {"warning"}},
    {"OutputThatIsAnInput",
     Join({kHead, {"--kernel", "@out.img"}}),
     {},
     2,
     {"out.img is the input", "which the build would replace"},
     {}},
    {"OutputThatIsTheVersionFile", Join({kHead, kKernel, {"--version-file", "@out.img"}}), {}, 2, {"is the input"}, {}},
    {"CheckOfAPackageWithoutBoardOrValidVersion",
     Join({{"--pub-version", "1.2.4"}, kKernel, {"--update-tool", "@uImage"}}),
     {"--board-type", "NVR-9"},
     0,
     {"pkgtool check: warning: compatible boards: the package names none",
      "pkgtool check: warning: public version \"1.2.4\"",
      "pkgtool check: warning: update tool image uImage: not an ELF"},
     {}},
    {"CheckTakesTheLayoutOfItsProfile",
     Join({kHead, {"--profile", "12", "--layout", "26"}, kKernel}),
     {"--profile", "12"},
     0,
     {"pkgtool check: warning: kernel image kernel.img: the board refuses to write it with its partition \"kernel\" of "
      "layout 24 (image of 5000 bytes at 0x80000 does not fit in /dev/mtd4 (0x200000 to 0x600000))"},
     {}},
    {"CheckTakesTheLayoutThatIsGiven",
     Join({kHead, {"--profile", "12", "--layout", "24"}, kKernel}),
     {"--profile", "12", "--layout", "26"},
     0,
     {},
     {"warning"}},
    {"CheckOfASoundPackage", Join({kHead, kKernel}), {"--board-type", "NVR-9"}, 0, {}, {"warning"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PkgtoolWarningsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WarningCase>& info) { return info.param.name; });

// The kernel given as the output is still the kernel after the refused build.
TEST(PkgtoolOutputTest, AnInputNamedAsTheOutputStaysAsItWas) {
  TempDir dir;
  const std::vector<uint8_t> kernel = package_test::RandomBytes(5000, 9);
  package_test::WriteBytes(dir.File("k.img"), kernel);
  const ToolRun run = Spawn(dir, Join({{"build", "-o", "@k.img"}, kHead, {"--kernel", "@k.img"}}));
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(package_test::ReadBytes(dir.File("k.img")), kernel);
}

// A write that fails names the output the user gave, not the build's temporary file.
TEST(PkgtoolOutputTest, AFailedWriteNamesTheOutput) {
  TempDir dir;
  package_test::WriteBytes(dir.File("kernel.img"), package_test::RandomBytes(5000, 1));
  const ToolRun run = Spawn(dir, Join({{"build", "-o", "@missing/Program.bin"}, kHead, kKernel}));
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("cannot create " + dir.File("missing/Program.bin") + ": "), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("XXXXXX"), std::string::npos) << run.err;
}

}  // namespace
