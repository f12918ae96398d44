#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "flash/flash_tool_common.h"
#include "flash/flashcp_tool.h"
#include "support/fake_mtd.h"
#include "unit/flash/flash_tool_run.h"

namespace {

using flash_tests::RunTool;
using flash_tests::ToolResult;
using testing_support::FakeChip;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

// The chip has six erase blocks, enough to leave untouched ones around the ranges under test.
constexpr std::uint32_t kEraseSize = 0x10000;
constexpr std::uint32_t kChipSize = 0x60000;

// The i / 251 term keeps the bytes from repeating every 256 positions: byte 0 is 7 and byte 256 is
// 8. A copy taken from a wrong file offset therefore shows up as different data.
std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131U + i / 251U + 7U) & 0xFFU);
  return bytes;
}

class FlashcpTest : public flash_tests::FakeMtdTest {
 protected:
  // source_ and device_ are declared further down, but their initializers run before this body, so
  // the path is ready for Attach.
  FlashcpTest() {
    FakeChip chip = Chip();
    chip.type = platform::kMtdNorFlash;
    mtd_.Attach(device_, chip);
    // Old contents of the chip: zeros, so that erased bytes show as 0xFF.
    mtd_.Fill(device_, std::vector<std::uint8_t>(kChipSize, 0x00));
  }

  // A chip of the test's size and erase blocks (of the default type).
  static FakeChip Chip() {
    FakeChip chip;
    chip.size = kChipSize;
    chip.erase_size = kEraseSize;
    return chip;
  }

  // Puts the tool's name in front, because option parsing starts at the second word.
  ToolResult Flashcp(std::vector<std::string> options) {
    std::vector<std::string> words{"flashcp"};
    words.insert(words.end(), options.begin(), options.end());
    return RunTool(flash::FlashcpTool, words);
  }

  // Writes the source file with `size` bytes of the pattern and returns them.
  std::vector<std::uint8_t> MakeSource(std::size_t size) {
    std::vector<std::uint8_t> bytes = Pattern(size);
    WriteFileBytes(source_, bytes);
    return bytes;
  }

  std::string source_ = dir_ / "image.bin";
  std::string device_ = dir_ / "mtd0";
};

// Erasing works on whole blocks, so one byte of data blanks 0x10000 bytes. One byte is also 0
// whole kilobytes, which makes the counters 0/0 and the percentage has to come out as 0.
TEST_F(FlashcpTest, OneByteLengthErasesOneWholeBlock) {
  std::vector<std::uint8_t> source = MakeSource(100000);
  ToolResult run = Flashcp({"-l", "1", "-o", "0x10000", source_, device_});

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "\rErasing block: 1/1 (100%) \n\rWriting kb: 0/0 (0%) \n\rVerifying kb: 0/0 (0%) \n");
  ASSERT_EQ(mtd_.erases.size(), 1U);
  EXPECT_EQ(mtd_.erases[0].start, 0x10000U);
  EXPECT_EQ(mtd_.erases[0].length, kEraseSize);

  std::vector<std::uint8_t> flash = mtd_.Contents(device_);
  std::vector<std::uint8_t> expected(kChipSize, 0x00);
  std::fill(expected.begin() + 0x10000, expected.begin() + 0x20000, 0xFF);
  expected[0x10000] = source[0];
  EXPECT_EQ(flash, expected);
}

TEST_F(FlashcpTest, ProgressLinesCountBlocksAndKilobytesBeforeEachChunk) {
  // Chunks are 8192 bytes, and 20000 bytes are 19 whole kilobytes. The percentages come from the
  // truncated kilobytes: 8/19 gives 42, where 8192/20000 would give 40. As a line is printed
  // before its chunk, the last one stops at 84%.
  MakeSource(20000);  // two full chunks and one of 3616 bytes
  ToolResult run = Flashcp({source_, device_});

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "\rErasing block: 1/1 (100%) \n"
            "\rWriting kb: 0/19 (0%) \rWriting kb: 8/19 (42%) \rWriting kb: 16/19 (84%) \n"
            "\rVerifying kb: 0/19 (0%) \rVerifying kb: 8/19 (42%) \rVerifying kb: 16/19 (84%) \n");
}

TEST_F(FlashcpTest, EraseProgressRunsFromFirstToLastBlock) {
  MakeSource(3 * kEraseSize);
  ToolResult run = Flashcp({source_, device_});

  EXPECT_EQ(run.status, 0);
  // Keeps the output up to the first newline, which is the erase phase.
  EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1),
            "\rErasing block: 1/3 (33%) \rErasing block: 2/3 (66%) \rErasing block: 3/3 (100%) \n");
  ASSERT_EQ(mtd_.erases.size(), 3U);
  // The device gets one erase request per block, in ascending order, rather than one for the whole
  // range.
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(mtd_.erases[i].start, i * kEraseSize);
}

// The numeric fields repeat what the option strings say, so that parsing is checked against
// independent values. chunks is the length divided by 8192, rounded up: 0x18005 bytes are 12 full
// chunks and 5 bytes, hence 13.
struct CopyCase {
  const char* name;
  std::size_t file_size;
  std::vector<std::string> options;  // before FILE and DEVICE
  std::uint32_t file_offset;
  std::uint32_t length;
  std::uint32_t flash_offset;
  std::size_t chunks;
};
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// CopyCase. Failures then show the case's name.
void PrintTo(const CopyCase& c, std::ostream* os) {
  *os << c.name;
}

class FlashcpCopyTest : public FlashcpTest, public testing::WithParamInterface<CopyCase> {};

TEST_P(FlashcpCopyTest, DeviceHoldsTheFileRangeAndTheRestOfTheErasedBlocksIsBlank) {
  const CopyCase& c = GetParam();
  std::vector<std::uint8_t> source = MakeSource(c.file_size);
  std::vector<std::string> options = c.options;
  options.push_back(source_);
  options.push_back(device_);
  ToolResult run = Flashcp(options);

  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::vector<std::uint8_t> flash = mtd_.Contents(device_);
  // Rounds up to whole blocks: 0x18005 + 0xFFFF is 0x28004, which gives 2.
  const std::uint32_t blocks = (c.length + kEraseSize - 1) / kEraseSize;
  EXPECT_EQ(mtd_.erases.size(), blocks);
  // Walks the entire chip. The copied range is tested first because it lies inside the erased
  // blocks; bytes outside those blocks must still hold the old zeros.
  for (std::uint32_t i = 0; i < kChipSize; ++i) {
    std::uint8_t expected = 0x00;
    if (i >= c.flash_offset && i < c.flash_offset + c.length) {
      expected = source[c.file_offset + (i - c.flash_offset)];
    } else if (i >= c.flash_offset && i < c.flash_offset + blocks * kEraseSize) {
      expected = 0xFF;
    }
    // Stops at the first difference; otherwise one shifted copy could report thousands of
    // failures.
    ASSERT_EQ(flash[i], expected) << "at " << i;
  }
  // One write and one verify progress line per chunk.
  std::size_t writes = 0;
  std::size_t verifies = 0;
  for (std::size_t at = run.out.find("Writing kb"); at != std::string::npos; at = run.out.find("Writing kb", at + 1)) {
    ++writes;
  }
  for (std::size_t at = run.out.find("Verifying kb"); at != std::string::npos;
       at = run.out.find("Verifying kb", at + 1)) {
    ++verifies;
  }
  EXPECT_EQ(writes, c.chunks);
  EXPECT_EQ(verifies, c.chunks);
}

// The last three cases describe the same range in three notations: 0x2000, 8192 and 020000 are
// equal, as are 0x10, 16 and 020. The prefix decides the base.
INSTANTIATE_TEST_SUITE_P(
    Ranges, FlashcpCopyTest,
    testing::Values(
        CopyCase{"WholeFileOfExactChunks", 3 * 8192, {}, 0, 3 * 8192, 0, 3},
        CopyCase{
            "RangeWithShortLastChunk", 30000, {"-g", "100", "-l", "20000", "-o", "0x20000"}, 100, 20000, 0x20000, 3},
        CopyCase{"RangeAcrossTwoBlocks", 0x18005, {"-o", "0x10000"}, 0, 0x18005, 0x10000, 13},
        CopyCase{"HexLength", 20000, {"-l", "0x2000", "-g", "0x10"}, 16, 8192, 0, 1},
        CopyCase{"DecimalLength", 20000, {"-l", "8192", "-g", "16"}, 16, 8192, 0, 1},
        CopyCase{"OctalLength", 20000, {"-l", "020000", "-g", "020"}, 16, 8192, 0, 1}),
    [](const testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

// Zero bytes need zero blocks and zero chunks, so each phase prints just its closing newline and
// the run still succeeds.
TEST_F(FlashcpTest, EmptyFileErasesAndWritesNothing) {
  MakeSource(0);
  ToolResult run = Flashcp({source_, device_});

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "\n\n\n");
  EXPECT_TRUE(mtd_.erases.empty());
  EXPECT_EQ(mtd_.Contents(device_), std::vector<std::uint8_t>(kChipSize, 0x00));
}

// The offset 0x100 is not a multiple of the erase size, and it is the erase request that fails.
// Progress is printed before the request, so the erase line appears without its newline, and the
// chip stays unchanged.
TEST_F(FlashcpTest, UnalignedFlashOffsetFailsAtTheFirstErase) {
  MakeSource(100);
  ToolResult run = Flashcp({"-o", "0x100", source_, device_});

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "\rErasing block: 1/1 (100%) ");
  EXPECT_EQ(run.err, "update: erase error at 0x100 on " + device_ + " (error Invalid argument)\n");
  EXPECT_EQ(mtd_.Contents(device_), std::vector<std::uint8_t>(kChipSize, 0x00));
}

// Without "-l" the length remains the file's full 1000 bytes, but only 990 are left from byte 10.
// The shortage appears when the chunk is read, after the block has been erased.
TEST_F(FlashcpTest, FileOffsetWithoutLengthReadsPastTheEndAfterErasing) {
  MakeSource(1000);
  ToolResult run = Flashcp({"-g", "10", source_, device_});

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "update: short read\n");
  EXPECT_EQ(run.out, "\rErasing block: 1/1 (100%) \n\rWriting kb: 0/0 (0%) ");
  ASSERT_EQ(mtd_.erases.size(), 1U);
  EXPECT_TRUE(mtd_.erases[0].done);
}

// Asking for help also ends with status 1 and prints to the error stream. A trailing "-l" after
// both operands is still taken as an option, one that lacks its value.
TEST_F(FlashcpTest, UsageForHelpUnknownOptionsAndMissingValues) {
  MakeSource(100);
  const std::vector<std::vector<std::string>> cases = {
      {"-v", source_, device_}, {"-h"}, {"-x", source_, device_}, {source_, device_, "-l"}, {"-g"}};
  for (const auto& options : cases) {
    ToolResult run = Flashcp(options);
    EXPECT_EQ(run.status, 1) << options[0];
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n") << options[0];
  }
  // Argument errors are settled before the chip receives any request.
  EXPECT_TRUE(mtd_.requests.empty());
}

TEST(FlashcpOptionsTest, ARefusedCommandLineCarriesTheUsageToTheToolsEdge) {
  // The option reader prints nothing itself: the usage travels in the failure and
  // the tool's entry prints it on standard error.
  std::vector<std::string> words = {"flashcp", "-h"};
  std::vector<char*> argv = {words[0].data(), words[1].data(), nullptr};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    flash::ReadFlashcpOptions(2, argv.data());
    ADD_FAILURE() << "-h was read as options";
  } catch (const flash::ToolFailure& failure) {
    EXPECT_EQ(failure.status.code(), flash::kToolFailureStatus);
    EXPECT_EQ(failure.status.words(), "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The option parser keeps its position between calls in one process. The first run stops at "-x"
// with "-o" unread, and the second has to start again from its own first word.
TEST_F(FlashcpTest, RepeatedRunsInOneProcessReadTheirOwnOptions) {
  std::vector<std::uint8_t> source = MakeSource(50);
  // A run that stops in the middle of its options must not leave the next one there.
  EXPECT_EQ(Flashcp({"-l", "4", "-x", "-o", "0x20000", source_, device_}).status, 1);
  ToolResult run = Flashcp({"-l", "4", source_, device_});

  EXPECT_EQ(run.status, 0) << run.err;
  // Four copied bytes at offset 0 and a blank fifth show that "-l 4" was read and that 0x20000
  // from the first run had no effect.
  std::vector<std::uint8_t> flash = mtd_.Contents(device_);
  EXPECT_EQ(std::vector<std::uint8_t>(flash.begin(), flash.begin() + 5),
            (std::vector<std::uint8_t>{source[0], source[1], source[2], source[3], 0xFF}));
}

// RunTool ends the argument vector with a null pointer, which takes the place of the absent name.
// Opening a null path fails with "Bad address", and the message prints the name as "(null)".
TEST_F(FlashcpTest, MissingFileOrDeviceFailsToOpen) {
  ToolResult no_file = Flashcp({dir_ / "missing.bin", device_});
  EXPECT_EQ(no_file.status, 1);
  EXPECT_EQ(no_file.err, "update: can't open '" + (dir_ / "missing.bin") + "' (error No such file or directory)\n");

  MakeSource(10);
  ToolResult no_device = Flashcp({source_});
  EXPECT_EQ(no_device.status, 1);
  EXPECT_EQ(no_device.err, "update: can't open '(null)' (error Bad address)\n");

  ToolResult no_words = Flashcp({});
  EXPECT_EQ(no_words.status, 1);
  EXPECT_EQ(no_words.err, "update: can't open '(null)' (error Bad address)\n");
  EXPECT_TRUE(mtd_.requests.empty());
}

// The file exists and can be opened, but no chip is attached to its path, so the query for device
// information fails. The file must come through unmodified.
TEST_F(FlashcpTest, DeviceWithoutMtdInformationIsRefused) {
  MakeSource(10);
  std::string plain = dir_ / "plain.bin";
  WriteFileBytes(plain, std::vector<std::uint8_t>(kChipSize, 0x00));
  ToolResult run = Flashcp({source_, plain});

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "update: " + plain + " is not a MTD flash device\n");
  EXPECT_EQ(ReadFileBytes(plain), std::vector<std::uint8_t>(kChipSize, 0x00));
}

// Dividing the length into blocks is impossible with an erase size of 0, so the value has to be
// checked before the block count is computed. The test attaches a second chip and leaves the
// fixture's own as it is.
TEST_F(FlashcpTest, DeviceWithAZeroEraseSizeIsRefusedBeforeAnyErase) {
  FakeChip chip = Chip();
  chip.erase_size = 0;
  std::string device = dir_ / "no-blocks";
  mtd_.Attach(device, chip);
  mtd_.Fill(device, std::vector<std::uint8_t>(kChipSize, 0x00));
  MakeSource(10);
  ToolResult run = Flashcp({source_, device});

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "update: " + device + " has an erase size of 0\n");
  EXPECT_TRUE(mtd_.erases.empty());
  EXPECT_EQ(mtd_.Contents(device), std::vector<std::uint8_t>(kChipSize, 0x00));
}

TEST_F(FlashcpTest, FailedWriteIsReportedWithItsResult) {
  // "/dev/full" refuses every write; the chip answering for it keeps its contents in a file.
  mtd_.Attach("/dev/full", Chip(), dir_ / "full.img");
  // 10000 bytes make two chunks and 9 whole kilobytes. The first write already fails, so the
  // output ends after the 0/9 line and verification does not start.
  MakeSource(10000);
  ToolResult run = Flashcp({source_, "/dev/full"});

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "update: write error at 0x0 on /dev/full, write returned -1 (error No space left on device)\n");
  EXPECT_EQ(run.out, "\rErasing block: 1/1 (100%) \n\rWriting kb: 0/9 (0%) ");
}

TEST_F(FlashcpTest, DataThatDoesNotReadBackFailsVerification) {
  // "/dev/zero" swallows the writes and reads back zeros: the second chunk differs.
  mtd_.Attach("/dev/zero", Chip(), dir_ / "zero.img");
  std::vector<std::uint8_t> source(3 * 8192, 0x00);
  // Placed five bytes into the second chunk, so the first chunk of zeros verifies. The error
  // reports the chunk's start, 0x2000, not the differing byte at 0x2005.
  source[8192 + 5] = 0x5A;
  WriteFileBytes(source_, source);
  ToolResult run = Flashcp({source_, "/dev/zero"});

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "update: verification mismatch at 0x2000\n");
  EXPECT_NE(run.out.find("\rVerifying kb: 8/24 (33%) "), std::string::npos);
}

// A fifo has no position, so seeking to the flash offset fails with "Illegal seek". The message
// gives that offset in decimal: 0x20000 is 131072.
TEST_F(FlashcpTest, DeviceThatCannotSeekFails) {
  std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  mtd_.Attach(fifo, Chip(), dir_ / "fifo.img");
  MakeSource(10);
  ToolResult run = Flashcp({"-o", "0x20000", source_, fifo});

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "update: lseek(131072) (error Illegal seek)\n");
}

}  // namespace
