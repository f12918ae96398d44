/*
 * Runs the aes_decrypt tool in this process on small files and checks its return value, its
 * printed line and the bytes it leaves. The fixture writes a key-factor file and builds a valid
 * command line; a test encrypts a range with TransformRange, gives the same range to the tool and
 * expects the plain bytes back. Refusal tests start from a plain file, so a run that went ahead
 * would show as changed bytes. The later tests leave the tool out and check the sampled walk, the
 * positions it writes, and the cipher and key functions under it.
 */
#include "package/aes_decrypt_tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "package/record_cipher.h"
#include "platform/file.h"
#include "unit/package/decryption_test_support.h"

namespace package {
namespace {

using decryption_test::Bytes;
using decryption_test::RandomBytes;
using decryption_test::ReadBytes;
using decryption_test::ReferenceSampledWalk;
using decryption_test::TempDir;
using decryption_test::WriteBytes;
using decryption_test::WriteKeyFactorFile;

// The words are taken by value because argv needs writable char pointers; they point into this
// copy, which lives until the tool has returned.
int RunTool(std::vector<std::string> words, std::string* out) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  // The closing null is not counted in the argument count, as with the argv of main.
  argv.push_back(nullptr);
  ::testing::internal::CaptureStdout();
  int result = AesDecryptTool(static_cast<int>(words.size()), argv.data());
  *out = ::testing::internal::GetCapturedStdout();
  return result;
}

// Encrypts [offset, offset + length) of the file with the base key of block.
void EncryptRange(const std::string& path, uint64_t offset, uint64_t length, uint32_t interval,
                  const KeyFactorBlock& block) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR));
  // A failed ASSERT here leaves only this helper; the calling test goes on and fails later on its
  // own comparisons.
  ASSERT_TRUE(fd);
  // The key is derived anew on each call, so every encryption starts from the base key, which is
  // also where the tool has to start.
  RecordKey key = BaseKeyOf(block);
  ASSERT_EQ(TransformRange(fd.get(), offset, length, interval, key, CipherDirection::kEncrypt).status,
            RangeOutcome::Status::kDone);
}

class AesDecryptToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    file_ = dir_.File("Program.bin");
    key_file_ = dir_.File("keyfac");
    // The 64-byte block goes to offset 320, the value Words passes with -p, and ends the file at
    // 384.
    block_ = MakeKeyFactor("TKSLV300R006B13V1.2.3.4.5key-text");
    WriteKeyFactorFile(key_file_, block_, 320);
  }

  // Thirteen words with each value at an even index: file 2, offset 4, length 6, interval 8, key
  // file 10, key offset 12. Tests replace words by these indexes, so a change of order here must
  // be carried into them.
  std::vector<std::string> Words(uint64_t offset, uint64_t length, uint32_t interval) const {
    return {"aes_decrypt",
            "-f",
            file_,
            "-s",
            std::to_string(offset),
            "-L",
            std::to_string(length),
            "-S",
            std::to_string(interval),
            "-K",
            key_file_,
            "-p",
            "320"};
  }

  TempDir dir_;
  std::string file_;
  std::string key_file_;
  KeyFactorBlock block_{};
};

TEST_F(AesDecryptToolTest, RefusesAnyWordCountButThirteen) {
  const Bytes plain = RandomBytes(4000, 1);
  WriteBytes(file_, plain);
  std::vector<std::string> words = Words(0, 4000, 17);
  // Drops the "320" after -p and leaves that option without a value; the other line has one word
  // too many. Together they test both neighbours of thirteen.
  std::vector<std::string> twelve(words.begin(), words.end() - 1);
  std::vector<std::string> fourteen = words;
  fourteen.push_back("extra");
  for (const auto& line : {twelve, fourteen}) {
    std::string out;
    EXPECT_EQ(RunTool(line, &out), -1) << line.size() << " words";
    EXPECT_EQ(out, "DecodePara failed.\n");
  }
  EXPECT_EQ(ReadBytes(file_), plain);
}

TEST_F(AesDecryptToolTest, DecryptsTheRangeWithOptionsInAnyOrder) {
  const Bytes plain = RandomBytes(9000, 2);
  WriteBytes(file_, plain);
  // 5000 bytes are 18 records of 272 bytes and a remainder of 104, with plain bytes on both sides
  // of the range.
  EncryptRange(file_, 1000, 5000, 17, block_);
  // Without this check the test would also pass if neither encryption nor decryption changed a
  // byte.
  ASSERT_NE(ReadBytes(file_), plain);

  std::string out;
  EXPECT_EQ(
      RunTool({"aes_decrypt", "-p", "320", "-S", "17", "-K", key_file_, "-L", "5000", "-f", file_, "-s", "1000"}, &out),
      0);
  EXPECT_EQ(out, "File " + file_ + " dec completed. Total of 5000 bytes were processed! \n");
  // Comparing the whole file also covers the bytes before 1000 and from 6000 on.
  EXPECT_EQ(ReadBytes(file_), plain);
}

TEST_F(AesDecryptToolTest, LengthZeroRunsToTheEndOfTheFile) {
  // 7000 - 1234 = 5766 = 21 records + 54 bytes: the tail stays plain.
  const Bytes plain = RandomBytes(7000, 3);
  WriteBytes(file_, plain);
  // Encryption gets the length spelled out, so only the tool has to turn a length of zero into the
  // 5766 bytes up to the end.
  EncryptRange(file_, 1234, 7000 - 1234, 17, block_);
  const Bytes encrypted = ReadBytes(file_);
  ASSERT_NE(encrypted, plain);
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 1234, encrypted.begin()));

  std::string out;
  EXPECT_EQ(RunTool(Words(1234, 0, 17), &out), 0);
  // The line reports the length worked out from the file size, not the zero on the command line.
  EXPECT_EQ(out, "File " + file_ + " dec completed. Total of 5766 bytes were processed! \n");
  EXPECT_EQ(ReadBytes(file_), plain);
}

TEST_F(AesDecryptToolTest, IntervalZeroDecryptsWholeBlocksOfTheRange) {
  // 100 bytes: six whole blocks, the last 4 bytes of the range stay as they are.
  const Bytes plain = RandomBytes(300, 4);
  WriteBytes(file_, plain);
  EncryptRange(file_, 50, 100, 0, block_);
  const Bytes encrypted = ReadBytes(file_);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    // Six blocks of 16 bytes starting at 50 end at 146; bytes 146 to 149 are in the range but fill
    // no block.
    bool in_blocks = i >= 50 && i < 146;
    if (!in_blocks) {
      EXPECT_EQ(encrypted[i], plain[i]) << i;
    }
  }
  // The blocks are compared as one piece, since a single encrypted byte may happen to equal its
  // plain value.
  EXPECT_FALSE(std::equal(plain.begin() + 50, plain.begin() + 146, encrypted.begin() + 50));

  std::string out;
  EXPECT_EQ(RunTool(Words(50, 100, 0), &out), 0);
  EXPECT_EQ(ReadBytes(file_), plain);
}

TEST_F(AesDecryptToolTest, RefusesUnusableValuesWithoutTouchingTheFile) {
  const Bytes plain = RandomBytes(2000, 5);
  WriteBytes(file_, plain);
  struct Case {
    const char* what;
    std::size_t word;  // index of the value replaced
    std::string value;
  };
  // The directory, one slash and the filler add up to kAesDecryptPathMax + 1, one character more
  // than is accepted.
  const std::string long_path = dir_.path() + "/" + std::string(kAesDecryptPathMax + 1 - dir_.path().size() - 1, 'x');
  ASSERT_EQ(long_path.size(), kAesDecryptPathMax + 1);
  // 4294967313 is 2^32 + 17: cut to 32 bits it would become the valid interval 17 and the run
  // would go ahead. The key offset in the list is too large for 64 bits as well.
  const std::vector<Case> cases = {
      {"offset not a number", 4, "12x"},
      {"negative length", 6, "-5"},
      {"empty interval", 8, ""},
      {"interval above 32 bits", 8, "4294967313"},
      {"key offset overflow", 12, "99999999999999999999999"},
      {"file path longer than kept", 2, long_path},
      {"key path longer than kept", 10, long_path},
  };
  for (const Case& c : cases) {
    // Every case starts again from a valid line, so exactly one value is wrong and the refusal can
    // be put down to it.
    std::vector<std::string> words = Words(0, 2000, 17);
    words[c.word] = c.value;
    std::string out;
    EXPECT_EQ(RunTool(words, &out), -1) << c.what;
    EXPECT_EQ(out, "DecodePara failed.\n") << c.what;
    EXPECT_EQ(ReadBytes(file_), plain) << c.what;
  }
}

TEST_F(AesDecryptToolTest, TakesAPathOfExactlyTheKeptLength) {
  // One character shorter than the refused path in the test above, so the two tests fix the limit
  // from both sides.
  const std::string path = dir_.path() + "/" + std::string(kAesDecryptPathMax - dir_.path().size() - 1, 'y');
  ASSERT_EQ(path.size(), kAesDecryptPathMax);
  const Bytes plain = RandomBytes(1000, 6);
  WriteBytes(path, plain);
  EncryptRange(path, 0, 1000, 17, block_);
  std::vector<std::string> words = Words(0, 1000, 17);
  words[2] = path;
  std::string out;
  EXPECT_EQ(RunTool(words, &out), 0);
  EXPECT_EQ(ReadBytes(path), plain);
}

TEST_F(AesDecryptToolTest, FailsWithoutKeyOptionKeyFileOrTarget) {
  const Bytes plain = RandomBytes(2000, 7);
  WriteBytes(file_, plain);
  std::string out;

  std::vector<std::string> no_key = Words(0, 2000, 17);
  // Index 9 holds -K. The line still has thirteen words, so the word count cannot be the reason
  // for the failure; the empty output below also tells it apart from a line that prints
  // "DecodePara failed."
  no_key[9] = "-k";  // not an option name
  EXPECT_EQ(RunTool(no_key, &out), -1);
  EXPECT_EQ(out, "");

  std::vector<std::string> missing_key = Words(0, 2000, 17);
  missing_key[10] = dir_.File("absent");
  EXPECT_EQ(RunTool(missing_key, &out), -1);
  // The expected text holds a fixed path, not the one given after -K, whereas the message for a
  // missing target further down repeats the path from the command line.
  EXPECT_EQ(out, "open file /var/tmp/update_keyfac failed! \n");

  std::vector<std::string> short_block = Words(0, 2000, 17);
  // The block needs 64 bytes and the file ends at 384, so starting one byte late comes up one byte
  // short.
  short_block[12] = "321";  // 63 bytes left in the key-factor file
  EXPECT_EQ(RunTool(short_block, &out), -1);

  std::vector<std::string> missing_target = Words(0, 2000, 17);
  missing_target[2] = dir_.File("nothing.bin");
  EXPECT_EQ(RunTool(missing_target, &out), -1);
  EXPECT_EQ(out, "open file " + dir_.File("nothing.bin") + " failed! \n");

  EXPECT_EQ(ReadBytes(file_), plain);
}

TEST_F(AesDecryptToolTest, DecryptsTheTailSampleThatTakesTheByteAfterTheRange) {
  // A remainder of 260 bytes: its 16th sample lies at 255 + its cell offset.
  uint64_t past = 0;
  // The last cell starts at 272 + 255 = 527 and the range ends at 532, so the sample lies past the
  // range only if its cell offset is 5 or more. These two asserts make sure that the case is
  // really met.
  ASSERT_TRUE(TailSampleBeyondRange(0, 272 + 260, 17, &past));
  ASSERT_GE(past, 272u + 260u);
  const Bytes plain = RandomBytes(2000, 8);
  WriteBytes(file_, plain);
  EncryptRange(file_, 0, 272 + 260, 17, block_);
  const Bytes encrypted = ReadBytes(file_);
  EXPECT_NE(encrypted[past], plain[past]);
  std::string out;
  // The tool is told only about 532 bytes, yet it has to restore the byte at past too, or the file
  // would keep one encrypted byte.
  EXPECT_EQ(RunTool(Words(0, 272 + 260, 17), &out), 0);
  EXPECT_EQ(ReadBytes(file_), plain);
}

// The chunked walk against the byte-by-byte walk on random data: both must leave
// the same bytes, tail samples and ranges past the end of the file included.
TEST(SampledWalkTest, ChunkedWalkLeavesTheBytesOfTheByteWalk) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string chunked_path = dir.File("chunked");
  const std::string reference_path = dir.File("reference");
  // With a fixed seed every run draws the same rounds, so a failure can be repeated and the counts
  // checked at the end do not vary.
  std::mt19937 generator(20240305);
  int tails_past_range = 0;
  int tails_past_file = 0;
  for (int round = 0; round < 400; ++round) {
    const std::size_t size = 1 + generator() % 12000;
    const Bytes data = RandomBytes(size, static_cast<uint32_t>(round));
    // 17 stands three times to be drawn more often than the others. Interval 1 makes every byte of
    // a record a sample, and 300 gives records of 4800 bytes.
    const uint32_t intervals[] = {17, 17, 17, 1, 5, 16, 31, 300};
    const uint32_t interval = intervals[generator() % std::size(intervals)];
    const uint64_t offset = generator() % size;
    uint64_t length = 1 + generator() % (size + 600 - offset);  // may reach past the end of the file
    if (round % 3 == 0) {
      // A remainder of 256 to 271 bytes: the tail sample is taken when the file allows.
      uint64_t records = generator() % 6;
      // With interval 17, two records and a last draw of 4 this is 544 + 255 + 1 + 4 = 804 bytes,
      // which leaves a remainder of 260.
      length = records * interval * 16 + interval * 15 + 1 + generator() % interval;
    }
    // One record of interval 17, a size that is no multiple of a record (821), a page, the regular
    // size, and one smaller than such a record: chunk borders must not show in the result.
    const std::size_t chunks[] = {16 * 17, 3 * 16 * 17 + 5, 4096, kRangeChunkBytes, 100};
    const std::size_t chunk = chunks[generator() % std::size(chunks)];
    const auto direction = round % 2 == 0 ? CipherDirection::kDecrypt : CipherDirection::kEncrypt;
    const KeyFactorBlock block = MakeKeyFactor("round" + std::to_string(round));

    uint64_t past = 0;
    // Counts separately the tail samples that still lie in the file and those beyond its end,
    // where there is no byte to transform.
    if (TailSampleBeyondRange(offset, length, interval, &past)) (past < size ? tails_past_range : tails_past_file)++;

    WriteBytes(chunked_path, data);
    WriteBytes(reference_path, data);
    {
      platform::UniqueFd fd(::open(chunked_path.c_str(), O_RDWR));
      // Each walk gets a key of its own from the same block, so nothing the first does to its key
      // can reach the second.
      RecordKey key = BaseKeyOf(block);
      ASSERT_EQ(TransformRange(fd.get(), offset, length, interval, key, direction, chunk).status,
                RangeOutcome::Status::kDone);
      platform::UniqueFd reference(::open(reference_path.c_str(), O_RDWR));
      ReferenceSampledWalk(reference.get(), offset, length, interval, BaseKeyOf(block), direction);
    }
    // Stops at the first round that differs; the message carries the values needed to repeat it.
    ASSERT_EQ(ReadBytes(chunked_path), ReadBytes(reference_path))
        << "round " << round << " size " << size << " offset " << offset << " length " << length << " interval "
        << interval << " chunk " << chunk;
  }
  // Random rounds could miss the rare tail cases altogether, and the comparison above would then
  // prove nothing about them.
  EXPECT_GT(tails_past_range, 10);
  EXPECT_GT(tails_past_file, 0);
}

// An in-memory file that notes every byte position written.
class RecordingFile : public RangeFile {
 public:
  explicit RecordingFile(Bytes data) : data(std::move(data)) {}
  // Behaves like pread at the end of a file: with 100 bytes of data, a read of 16 at offset 90
  // returns 10, and one at offset 100 returns 0.
  long long ReadAt(uint8_t* out, std::size_t size, uint64_t offset) override {
    if (offset >= data.size()) return 0;
    std::size_t n = std::min<std::size_t>(size, data.size() - offset);
    std::memcpy(out, data.data() + offset, n);
    return static_cast<long long>(n);
  }
  // The buffer does not grow, so offset + size must stay within data. Positions are noted even
  // when the byte keeps its value, because the test is about writes and not about changes.
  long long WriteAt(const uint8_t* in, std::size_t size, uint64_t offset) override {
    for (std::size_t i = 0; i < size; ++i) written.insert(offset + i);
    std::memcpy(data.data() + offset, in, size);
    return static_cast<long long>(size);
  }
  Bytes data;
  std::set<uint64_t> written;
};

// Neighbouring ranges are decrypted by processes of their own: a range's last
// sample may be the byte after it, inside the first cell of the next range. So a
// walk writes, besides the bytes of its range past the first cell, only its first
// sampled byte and its own tail sample past the range.
TEST(SampledWalkTest, WritesOnlyItsRangePastTheFirstCellAndItsOwnSamples) {
  std::mt19937 generator(77);
  int first_cells_seen = 0;
  for (int round = 0; round < 200; ++round) {
    const uint64_t offset = generator() % 600;
    const uint64_t length = 1 + generator() % 3000;
    // The 40 spare bytes are more than a cell of 17, so a tail sample past the range still falls
    // inside the buffer.
    RecordingFile file(RandomBytes(offset + length + 40, static_cast<uint32_t>(round)));
    RecordKey key = BaseKeyOf(MakeKeyFactor("neighbours"));
    // Two records (544 bytes) force several chunks for the longer ranges, while the other half of
    // the rounds uses the regular size.
    const std::size_t chunk = round % 2 == 0 ? kRangeChunkBytes : 2 * 272;
    ASSERT_EQ(TransformRange(file, offset, length, 17, key, CipherDirection::kDecrypt, chunk).status,
              RangeOutcome::Status::kDone);
    uint64_t past = 0;
    const bool has_past = TailSampleBeyondRange(offset, length, 17, &past);
    for (uint64_t at : file.written) {
      // For offset 100 and length 300, positions 117 to 399 are free to write and 100 is the
      // walk's own sample. 101 to 116 must stay untouched, even with unchanged values, since the
      // process of the range before may be writing one of them.
      const bool inside = at >= offset + 17 && at < offset + length;
      EXPECT_TRUE(inside || at == offset || (has_past && at == past))
          << "round " << round << " wrote " << at << " of range " << offset << "+" << length;
    }
    // From 272 bytes on there is a whole record, and its first sample has cell offset 0, so the
    // first byte must have been written.
    if (length >= 272) {
      EXPECT_TRUE(file.written.count(offset)) << round;
      ++first_cells_seen;
    }
    if (has_past) {
      EXPECT_TRUE(file.written.count(past)) << round;
    }
  }
  EXPECT_GT(first_cells_seen, 100);
}

TEST(RecordCipherTest, BlockCipherIsAes256) {
  // FIPS-197 appendix C.3.
  RecordKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  uint8_t block[16];
  for (int i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(i * 0x11);
  const uint8_t expected[16] = {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf,
                                0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89};
  // Apply works in place: block now holds the encrypted bytes, and the decrypting cipher below
  // starts from that same buffer.
  BlockCipher encrypt(CipherDirection::kEncrypt);
  ASSERT_TRUE(encrypt.Apply(key, block));
  EXPECT_EQ(0, std::memcmp(block, expected, 16));
  BlockCipher decrypt(CipherDirection::kDecrypt);
  ASSERT_TRUE(decrypt.Apply(key, block));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], i * 0x11);
}

TEST(RecordCipherTest, KeyFactorBaseKeyAndKeyStep) {
  const std::string text(70, 'A');  // only the first 64 characters count
  KeyFactorBlock block = MakeKeyFactor(text);
  for (uint8_t byte : block) EXPECT_EQ(byte, 'A');
  // The expected keys here and below are those of XOR-ing the two 32-byte halves of the block:
  // equal halves give zero, and 'a' meets a filler byte.
  EXPECT_EQ(BaseKeyOf(block), RecordKey{});

  block = MakeKeyFactor("ab");
  EXPECT_EQ(block[0], 'a');
  EXPECT_EQ(block[1], 'b');
  for (std::size_t i = 2; i < block.size(); ++i) EXPECT_EQ(block[i], kKeyFactorFiller);
  RecordKey base = BaseKeyOf(block);
  EXPECT_EQ(base[0], 'a' ^ kKeyFactorFiller);
  EXPECT_EQ(base[1], 'b' ^ kKeyFactorFiller);
  for (std::size_t i = 2; i < base.size(); ++i) EXPECT_EQ(base[i], 0);

  // One step uses each byte just computed: k[0] ^= rotl(k[31]), k[j] ^= rotl(k[j-1]).
  RecordKey key{};
  // Only the last byte is set, so the first can change only through the wrap from k[31] to k[0].
  // 0x81 has its top and bottom bits set, which shows a plain shift used in place of a rotation.
  key[31] = 0x81;
  StepKey(key);
  uint8_t previous = 0x81;
  for (std::size_t j = 0; j < key.size(); ++j) {
    uint8_t old = j == 31 ? 0x81 : 0;
    uint8_t expected = static_cast<uint8_t>(old ^ ((previous << kKeyRotation) | (previous >> (8 - kKeyRotation))));
    EXPECT_EQ(key[j], expected) << j;
    previous = expected;
  }
}

TEST(RecordCipherTest, SampleOffsetsStayInsideTheirCells) {
  for (uint32_t interval : {1u, 2u, 17u, 255u, 256u, 1000u}) {
    const auto offsets = SampleOffsets(interval);
    // The first sample is always the first byte of a record; the test of written positions relies
    // on this.
    EXPECT_EQ(offsets[0], 0u);
    for (uint32_t offset : offsets) EXPECT_LT(offset, interval);
  }
}

TEST(RecordCipherTest, KeyFactorTextOfHeadJoinsFieldsZeroTwoAndFour) {
  EXPECT_EQ(KeyFactorTextOfHead("INNER$aux$PUB$123$KEY$ECI$"), "INNERPUBKEY");
  EXPECT_EQ(KeyFactorTextOfHead("INNER"), "INNER");
  // The explicit length keeps the zero byte in the string. The text ends there, so field 2 is "C"
  // and field 4 does not exist.
  EXPECT_EQ(KeyFactorTextOfHead(std::string("A$b$C\0$d$E", 10)), "AC");
  const std::string long_inner(100, 'i');
  // The first field alone fills the 64 characters, so nothing of the later fields is left.
  EXPECT_EQ(KeyFactorTextOfHead(long_inner + "$a$PUB$1$KEY"), std::string(64, 'i'));
}

}  // namespace
}  // namespace package
