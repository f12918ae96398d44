/*
 * Runs the erase tool as a command against simulated chips and checks its exit status, its exact
 * output, the requests it made and the contents left behind. A test shapes a FakeChip, attaches it
 * to a node, calls Erase and then looks at what mtd_ recorded. Chips that store contents start out
 * as 0x00, so an erased block shows as 0xFF and an untouched one does not. Properties must be set
 * before Attach, which takes the chip by value.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "flash/flash_eraseall_tool.h"
#include "support/fake_mtd.h"
#include "unit/flash/flash_tool_run.h"

namespace {

using flash_tests::RunTool;
using flash_tests::ToolResult;
using testing_support::FakeChip;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

// 128 KiB, which the progress lines print as "128 Kibyte". Eight blocks make a chip of 1 MiB, so
// one block is 12.5 percent.
constexpr std::uint32_t kBlock = 0x20000;
constexpr std::uint32_t kChipSize = 8 * kBlock;

// The erase tool refuses anything but a character device, so the simulated chips
// answer for "/dev/null" and keep their contents in an image file.
constexpr const char* kNode = "/dev/null";

class FlashEraseallTest : public flash_tests::FakeMtdTest {
 protected:
  void Attach(FakeChip chip) {
    mtd_.Attach(kNode, chip, image_);
    // A chip that stores nothing has no contents to prepare, and All is of no use on it.
    if (chip.store_contents) mtd_.Fill(kNode, std::vector<std::uint8_t>(chip.size, 0x00));
  }
  static FakeChip Chip(std::uint8_t type) {
    FakeChip chip;
    chip.type = type;
    chip.size = kChipSize;
    chip.erase_size = kBlock;
    return chip;
  }
  // Puts the tool's name in front as argv[0]. Called without an argument it erases kNode; an empty
  // list runs the tool with no device at all.
  ToolResult Erase(std::vector<std::string> words = {kNode}) {
    words.insert(words.begin(), "flash_eraseall");
    return RunTool(flash::FlashEraseallTool, words);
  }
  // Counts how often one request number reached the fake driver.
  std::size_t Requests(unsigned long request) const {
    return static_cast<std::size_t>(std::count(mtd_.requests.begin(), mtd_.requests.end(), request));
  }
  // True when bytes [start, start + length) of the chip all equal value.
  bool All(std::uint32_t start, std::uint32_t length, std::uint8_t value) const {
    // The range must lie inside the chip, since the iterators are not checked against its end.
    std::vector<std::uint8_t> contents = mtd_.Contents(kNode);
    return std::all_of(contents.begin() + start, contents.begin() + start + length,
                       [value](std::uint8_t byte) { return byte == value; });
  }

  std::string image_ = dir_ / "chip.img";
};

TEST_F(FlashEraseallTest, NandBadBlockIsSkippedAndEveryOtherBlockErased) {
  FakeChip chip = Chip(platform::kMtdNandFlash);
  chip.bad_blocks = {0x20000};
  Attach(chip);
  ToolResult run = Erase();

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Percentages are start * 100 / size, rounded down: 0x60000 of 0x100000 is 37.5 and prints 37.
  // The bad block gets a message in place of a progress line, so 12% never appears. The last line
  // is printed at the chip's end.
  EXPECT_EQ(run.out,
            "\rErasing 128 Kibyte @ 0 -  0% complete."
            "update: \nSkipping bad block at 0x00020000\n"
            "\rErasing 128 Kibyte @ 40000 - 25% complete."
            "\rErasing 128 Kibyte @ 60000 - 37% complete."
            "\rErasing 128 Kibyte @ 80000 - 50% complete."
            "\rErasing 128 Kibyte @ a0000 - 62% complete."
            "\rErasing 128 Kibyte @ c0000 - 75% complete."
            "\rErasing 128 Kibyte @ e0000 - 87% complete."
            "\rErasing 128 Kibyte @ 100000 - 100% complete.\n");
  EXPECT_EQ(mtd_.erases.size(), 7U);
  for (const auto& erase : mtd_.erases) {
    EXPECT_NE(erase.start, 0x20000U);
    EXPECT_TRUE(erase.done);
  }
  EXPECT_TRUE(All(0, kBlock, 0xFF));
  EXPECT_TRUE(All(0x20000, kBlock, 0x00));  // the bad block is left alone
  EXPECT_TRUE(All(0x40000, kChipSize - 0x40000, 0xFF));
  // The question is asked for all eight blocks, the bad one included, though only seven are
  // erased.
  EXPECT_EQ(Requests(platform::kMemGetBadBlock), 8U);
}

TEST_F(FlashEraseallTest, NorWithoutBadBlockQueriesIsErasedCompletelyAfterOneQuestion) {
  FakeChip chip = Chip(platform::kMtdNorFlash);
  chip.bad_block_queries = false;
  Attach(chip);
  ToolResult run = Erase();

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(mtd_.erases.size(), 8U);
  EXPECT_TRUE(All(0, kChipSize, 0xFF));
  // The first refusal tells the tool that this chip has no bad block query, so it stops asking and
  // erases all eight blocks.
  EXPECT_EQ(Requests(platform::kMemGetBadBlock), 1U);
  EXPECT_EQ(run.out.find("Skipping"), std::string::npos);
}

// Chips the tool gives up on before its first erase, and what it says.
struct RefusalCase {
  const char* name;
  // Changes one property of an otherwise good NAND chip. The lambdas capture nothing, so they
  // convert to this plain function pointer.
  void (*spoil)(FakeChip& chip);
  const char* err;
};
void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class FlashEraseallRefusalTest : public FlashEraseallTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(FlashEraseallRefusalTest, EndsTheToolBeforeAnyErase) {
  FakeChip chip = Chip(platform::kMtdNandFlash);
  // Has to come before Attach, which hands a copy to the fake driver.
  GetParam().spoil(chip);
  Attach(chip);
  ToolResult run = Erase();

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, GetParam().err);
  EXPECT_TRUE(mtd_.erases.empty());
  // The fill value is intact, so nothing was erased by a route that the erase list would miss.
  EXPECT_TRUE(All(0, kChipSize, 0x00));
}

// A missing bad block query is fatal on NAND, while the NOR test above carries on without it. A
// block size of 0 could never move an erase loop forward, so the tool must stop there too.
INSTANTIATE_TEST_SUITE_P(
    Chips, FlashEraseallRefusalTest,
    testing::Values(RefusalCase{"NandWithoutBadBlockQueries", [](FakeChip& chip) { chip.bad_block_queries = false; },
                                "update: bad block check not available\n"},
                    RefusalCase{"FailingBadBlockQuery", [](FakeChip& chip) { chip.bad_block_query_error = EIO; },
                                "update: MEMGETBADBLOCK error (error Input/output error)\n"},
                    RefusalCase{"ZeroEraseSize", [](FakeChip& chip) { chip.erase_size = 0; },
                                "update: /dev/null has an erase size of 0\n"},
                    // A character device that is no MTD fails the information request.
                    RefusalCase{"CharDeviceThatIsNoMtd", [](FakeChip& chip) { chip.answers_info = false; },
                                "update: ioctl 0x80204d01 failed (error Inappropriate ioctl for device)\n"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(FlashEraseallTest, FailingEraseEndsTheToolAndKeepsEarlierBlocksErased) {
  FakeChip chip = Chip(platform::kMtdNandFlash);
  // Counted from one: the erases at 0 and 0x20000 succeed and the third, at 0x40000, fails.
  chip.failing_erases = {3};
  Attach(chip);
  ToolResult run = Erase();

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "update: ioctl 0x40084d02 failed (error Input/output error)\n");
  // Progress lines start with a carriage return, so the last one in the output begins at the last
  // '\r'. It names the failing block because it is printed before the erase is tried.
  EXPECT_EQ(run.out.substr(run.out.rfind('\r')), "\rErasing 128 Kibyte @ 40000 - 25% complete.");
  EXPECT_TRUE(All(0, 2 * kBlock, 0xFF));
  EXPECT_TRUE(All(2 * kBlock, kChipSize - 2 * kBlock, 0x00));
}

TEST_F(FlashEraseallTest, RegularFileIsRefusedAsNoCharDevice) {
  std::string plain = dir_ / "plain.img";
  WriteFileBytes(plain, std::vector<std::uint8_t>(kChipSize, 0x00));
  // A good chip is attached to the regular file, so only the file type can be the cause of the
  // refusal.
  mtd_.Attach(plain, Chip(platform::kMtdNandFlash));
  ToolResult run = Erase({plain});

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "update: " + plain + ": not a char device\n");
  EXPECT_TRUE(mtd_.requests.empty());
  EXPECT_EQ(ReadFileBytes(plain), std::vector<std::uint8_t>(kChipSize, 0x00));
}

TEST_F(FlashEraseallTest, BlockDeviceIsRefusedAsNoCharDevice) {
  // An unbound loop device opens without a backing file; the tool must refuse it
  // before any request (and the fake driver would answer none for it anyway).
  const char* block = "/dev/loop0";
  struct stat status {};
  // Skips when the node is absent, is no block device or may not be opened, because the tool would
  // then stop with a different message.
  if (::stat(block, &status) != 0 || !S_ISBLK(status.st_mode) || ::access(block, R_OK | W_OK) != 0) {
    GTEST_SKIP() << "no usable block device node";
  }
  ToolResult run = Erase({block});

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "update: /dev/loop0: not a char device\n");
  EXPECT_TRUE(mtd_.requests.empty());
}

TEST_F(FlashEraseallTest, MissingDeviceFailsToOpen) {
  ToolResult missing = Erase({dir_ / "mtd9"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "update: can't open '" + (dir_ / "mtd9") + "' (error No such file or directory)\n");

  // With only the tool's name in argv the device path is null. The open fails with "Bad address"
  // and the message shows "(null)".
  ToolResult none = Erase({});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "update: can't open '(null)' (error Bad address)\n");
  EXPECT_TRUE(mtd_.requests.empty());
}

TEST_F(FlashEraseallTest, FurtherArgumentsAreIgnored) {
  Attach(Chip(platform::kMtdNorFlash));
  // Even a word that looks like an option has no effect once the device is given.
  ToolResult run = Erase({kNode, "-q", "extra"});

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(All(0, kChipSize, 0xFF));
}

TEST_F(FlashEraseallTest, PercentagesOfA256MiBDeviceUseTheWideProduct) {
  FakeChip chip = Chip(platform::kMtdNandFlash);
  // At 0x3000000 the product is 5033164800. Kept to 32 bits it would wrap to 738197504 and print
  // 2%, where the right answer is 18.
  chip.size = 0x10000000;
  chip.erase_size = 0x1000000;
  // Saves writing a 256 MiB image; this test looks only at the output and the number of erases.
  chip.store_contents = false;
  Attach(chip);
  ToolResult run = Erase();

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(mtd_.erases.size(), 16U);
  // 0x3000000 * 100 no longer fits in 32 bits.
  EXPECT_NE(run.out.find("\rErasing 16384 Kibyte @ 3000000 - 18% complete."), std::string::npos);
  EXPECT_NE(run.out.find("\rErasing 16384 Kibyte @ f000000 - 93% complete."), std::string::npos);
  // Only this closing line ends with a newline; the ones before it are overwritten on a terminal.
  EXPECT_NE(run.out.find("\rErasing 16384 Kibyte @ 10000000 - 100% complete.\n"), std::string::npos);
}

}  // namespace
