#include "package/integrity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "package/signature.h"
#include "package_test_support.h"

namespace {

using package_test::Bytes;
using package_test::TempDir;

// ---- CRC routines ------------------------------------------------------------------

TEST(Crc32, KnownAnswersAndChaining) {
  const char* text = "123456789";
  // 0xCBF43926 is the published check value of the common CRC-32 for the digits 1 to 9. The start
  // value is 0 here and comes first in the argument list.
  EXPECT_EQ(package::Crc32(0, text, 9), 0xCBF43926U);
  // A result serves as the start value for the bytes that follow, so 4 + 5 bytes give the same as
  // 9 in one call.
  EXPECT_EQ(package::Crc32(package::Crc32(0, text, 4), text + 4, 5), 0xCBF43926U);
  // With no bytes the start value comes back as it is, and the null pointer is not read.
  EXPECT_EQ(package::Crc32(0x12345678U, nullptr, 0), 0x12345678U);
}

TEST(Crc32Mpeg, KnownAnswersAndChaining) {
  const char* text = "123456789";
  // This routine takes its start value last, and callers pass 0xFFFFFFFF themselves. The result is
  // not inverted at the end, so an empty range gives back 0xFFFFFFFF.
  EXPECT_EQ(package::Crc32Mpeg(text, 9, 0xFFFFFFFFU), 0x0376E6E7U);
  EXPECT_EQ(package::Crc32Mpeg(text + 3, 6, package::Crc32Mpeg(text, 3, 0xFFFFFFFFU)), 0x0376E6E7U);
  EXPECT_EQ(package::Crc32Mpeg(nullptr, 0, 0xFFFFFFFFU), 0xFFFFFFFFU);
}

// Both routines against the byte-wise table versions, on random lengths, start
// values and alignments, whole and in two chained calls.
TEST(CrcRoutines, AgreeWithByteWiseReferenceOnRandomLengthsAndAlignments) {
  const Bytes data = package_test::RandomBytes(70000, 5);
  std::mt19937 random(99);
  for (int round = 0; round < 300; ++round) {
    const std::size_t align = random() % 16;
    // The first 40 rounds walk through the lengths 0 to 39, where code that works on blocks has
    // its special cases. Later lengths stay below the size less 16, so that an offset of up to 15
    // cannot run past the buffer.
    const std::size_t length = round < 40 ? static_cast<std::size_t>(round) : random() % (data.size() - 16);
    // A length of 0 is handled apart because the remainder by zero is undefined.
    const std::size_t cut = length == 0 ? 0 : random() % length;
    const uint32_t start = static_cast<uint32_t>(random());
    const uint8_t* p = data.data() + align;
    SCOPED_TRACE("align " + std::to_string(align) + " length " + std::to_string(length));
    const uint32_t mpeg = package_test::ReferenceCrc32Mpeg(p, length, start);
    EXPECT_EQ(package::Crc32Mpeg(p, length, start), mpeg);
    EXPECT_EQ(package::Crc32Mpeg(p + cut, length - cut, package::Crc32Mpeg(p, cut, start)), mpeg);
    const uint32_t reflected = package_test::ReferenceCrc32(start, p, length);
    EXPECT_EQ(package::Crc32(start, p, length), reflected);
    EXPECT_EQ(package::Crc32(package::Crc32(start, p, cut), p + cut, length - cut), reflected);
  }
}

TEST(Crc32Mpeg, JoinOfSeparateRangesEqualsOneRun) {
  const Bytes data = package_test::RandomBytes(300000, 6);
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    const std::size_t cut = random() % data.size();
    const uint32_t start = round == 0 ? 0xFFFFFFFFU : static_cast<uint32_t>(random());
    const uint32_t whole = package::Crc32Mpeg(data.data(), data.size(), start);
    const uint32_t first = package::Crc32Mpeg(data.data(), cut, start);
    // The second range starts at 0, not at the first result, so the two can be computed
    // independently. The join then needs the length of the second range to carry the first value
    // across it. A cut of 0 is allowed: the first value is then just the start value.
    const uint32_t second_alone = package::Crc32Mpeg(data.data() + cut, data.size() - cut, 0);
    EXPECT_EQ(package::Crc32MpegJoin(first, second_alone, data.size() - cut), whole) << "cut " << cut;
  }
}

// ---- Package CRC -------------------------------------------------------------------

class PackageCrcTest : public ::testing::Test {
 protected:
  void TearDown() override { package::SetScanThreadLimit(0); }
  uint32_t CrcOfFile(const std::string& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY));
    uint32_t crc = 0;
    EXPECT_TRUE(package::ComputePackageCrc(fd.get(), &crc).ok());
    return crc;
  }
  TempDir dir_;
};

TEST_F(PackageCrcTest, PackageOf4096BytesOrFewerHasTheEmptyRangeValue) {
  // Data starts at offset 4096, so files up to that size have nothing to cover and give the start
  // value 0xFFFFFFFF, which is 4294967295 in the check below.
  for (std::size_t size : {0UL, 100UL, 4095UL, 4096UL}) {
    const std::string path = dir_.File("p" + std::to_string(size));
    package_test::WriteBytes(path, package_test::RandomBytes(size, 1));
    EXPECT_EQ(CrcOfFile(path), 0xFFFFFFFFU) << size;
    EXPECT_EQ(package::CheckPackageCrc(4294967295U, path.c_str()), 0) << size;
  }
  // One byte past the head is enough to change the value.
  const std::string path = dir_.File("p4097");
  package_test::WriteBytes(path, package_test::RandomBytes(4097, 1));
  EXPECT_NE(CrcOfFile(path), 0xFFFFFFFFU);
}

TEST_F(PackageCrcTest, CoversTheDataOnlyNotHeadSignatureOrTable) {
  const auto sample = package_test::BuildSample(dir_, 5000, 9000, 300);
  const uint32_t crc = CrcOfFile(sample.path);
  EXPECT_EQ(crc, package_test::ReferencePackageCrc(package_test::ReadBytes(sample.path)));
  EXPECT_EQ(package::CheckPackageCrc(crc, sample.path.c_str()), 0);
  for (uint64_t offset : {0UL, 10UL, 300UL, 1536UL, 2047UL, 2048UL, 2100UL, 4095UL}) {
    package_test::PatchByte(sample.path, offset, 0x5A);
    EXPECT_EQ(CrcOfFile(sample.path), crc) << offset;
  }
  package_test::PatchByte(sample.path, 4096, static_cast<uint8_t>(package_test::ReadBytes(sample.path)[4096] ^ 1));
  EXPECT_NE(CrcOfFile(sample.path), crc);
  EXPECT_EQ(package::CheckPackageCrc(crc, sample.path.c_str()), frame::kResultFailed);
}

TEST_F(PackageCrcTest, CodesAndLogLines) {
  package_test::ScopedTestLog log(dir_);
  const std::string path = dir_.File("Program.bin");
  package_test::WriteBytes(path, package_test::RandomBytes(10000, 2));
  const uint32_t crc = CrcOfFile(path);
  testing::internal::CaptureStdout();
  EXPECT_EQ(package::CheckPackageCrc(crc, path.c_str()), 0);
  // A mismatch gives -1 and a file that cannot be opened gives -3.
  EXPECT_EQ(package::CheckPackageCrc(crc + 1, path.c_str()), -1);
  EXPECT_EQ(package::CheckPackageCrc(crc, dir_.File("missing").c_str()), -3);
  // Every message of the check is log only.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::string text = log.Text();
  EXPECT_NE(text.find("Read head crc: " + std::to_string(crc) + ", count file crc: " + std::to_string(crc) + ".\n"),
            std::string::npos);
  EXPECT_NE(text.find("Read head crc: " + std::to_string(crc + 1) + ", count file crc: " + std::to_string(crc)),
            std::string::npos);
  EXPECT_NE(text.find("open file " + dir_.File("missing") + " failed!\n"), std::string::npos);
}

TEST_F(PackageCrcTest, ReadAndSeekFailuresFailTheComputation) {
  package_test::ScopedTestLog log(dir_);
  // A directory opens but does not read; a pipe does not seek.
  testing::internal::CaptureStdout();
  EXPECT_EQ(package::CheckPackageCrc(0, dir_.path().c_str()), -1);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  uint32_t crc = 0;
  // The computation itself prints nothing: its failure carries the words.
  const frame::Status unseekable = package::ComputePackageCrc(pipe_fds[0], &crc);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "read head file failed!\n");
  EXPECT_NE(log.Text().find("Count crc failed!\n"), std::string::npos);
  EXPECT_EQ(unseekable.code(), frame::kResultSeekFailed);
  EXPECT_EQ(unseekable.words(), "lseek packet file failed!\n");
}

// The pass spreads over threads on large packages; the joined value must equal the
// one-thread value and the reference for every thread count and odd file size.
TEST_F(PackageCrcTest, SameValueOnAnyNumberOfThreads) {
  const std::string path = dir_.File("big.bin");
  // 23 pieces and a part of one do not divide evenly among 2, 3 or 8 threads, so the shares differ
  // in size and the last one ends inside a piece.
  const Bytes bytes = package_test::RandomBytes(23 * package::kScanPieceSize + 12345, 3);
  package_test::WriteBytes(path, bytes);
  const uint32_t reference = package_test::ReferencePackageCrc(bytes);
  for (unsigned threads : {1U, 2U, 3U, 8U}) {
    package::SetScanThreadLimit(threads);
    EXPECT_EQ(CrcOfFile(path), reference) << threads << " threads";
  }
}

// ---- Digest ---------------------------------------------------------------------------

// The DigSigResult of the file at path, as the integrity check computes it.
Bytes DigestOf(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY));
  unsigned char result[package::kDigestSize] = {};
  EXPECT_EQ(package::ComputeDigSigResult(fd.get(), result), 0);
  return Bytes(result, result + sizeof result);
}

class DigestTest : public ::testing::Test {
 protected:
  void TearDown() override { package::SetScanThreadLimit(0); }
  TempDir dir_;
};

TEST_F(DigestTest, PieceOf262144FoldsOneHashAnd262145FoldsTwo) {
  const std::string path = dir_.File("p.bin");
  // One byte more than a piece; the first half of the test uses only the full piece, the second
  // half adds the extra byte as a piece of its own.
  Bytes bytes = package_test::RandomBytes(package::kScanPieceSize + 1, 4);
  Bytes first(bytes.begin(), bytes.begin() + package::kScanPieceSize);
  package_test::WriteBytes(path, first);
  // Fold by hand: start value XOR (H + addend), H over the piece with DigSig zero.
  std::fill(first.begin() + package::kDigSigOffset, first.begin() + package::kDigSigOffset + package::kDigSigSize, 0);
  unsigned char h[SHA256_DIGEST_LENGTH];
  SHA256(first.data(), first.size(), h);
  Bytes one(package::kDigestSize);
  for (std::size_t i = 0; i < one.size(); ++i) {
    // The addend goes onto the hash byte first, the cast drops any carry, and only then comes the
    // XOR. For example, a hash byte of 0xFF with an addend of 2 would contribute 0x01.
    one[i] = static_cast<uint8_t>(package::kDigSigFoldStart ^ static_cast<uint8_t>(h[i] + package::kDigSigFoldAddend));
  }
  EXPECT_EQ(DigestOf(path), one);

  package_test::WriteBytes(path, bytes);
  SHA256(&bytes.back(), 1, h);
  Bytes two = one;
  // The second hash is folded onto the first result without the start value being applied again.
  // XOR gives the same result in any order, so pieces may be hashed on several threads.
  for (std::size_t i = 0; i < two.size(); ++i) two[i] ^= static_cast<uint8_t>(h[i] + package::kDigSigFoldAddend);
  EXPECT_EQ(DigestOf(path), two);
}

TEST_F(DigestTest, EveryByteOutsideDigSigCountsAndNoByteInside) {
  const auto sample = package_test::BuildSample(dir_, 300000, 200000, 1000);
  const Bytes original = package_test::ReadBytes(sample.path);
  const Bytes digest = DigestOf(sample.path);
  EXPECT_EQ(digest, package_test::ReferenceDigSigResult(original));
  const uint64_t last = original.size() - 1;
  // The offsets sit on both sides of each border: 255 and 256, 1535 and 2048 around the signature
  // block, 4095 and 4096, and 262143 and 262144 where the second piece begins.
  for (uint64_t offset :
       std::initializer_list<uint64_t>{0, 255, 256, 1535, 2048, 2052, 2200, 4095, 4096, 262143, 262144, last}) {
    package_test::PatchByte(sample.path, offset, static_cast<uint8_t>(original[offset] ^ 0x80));
    EXPECT_NE(DigestOf(sample.path), digest) << "byte " << offset;
    // Puts the byte back so that each offset is tested alone.
    package_test::PatchByte(sample.path, offset, original[offset]);
  }
  // First, middle and last byte of the signature block. These changes stay in place together, and
  // the digest must still be the original one.
  for (uint64_t offset : {1536UL, 1700UL, 2047UL}) {
    package_test::PatchByte(sample.path, offset, static_cast<uint8_t>(original[offset] ^ 0xFF));
  }
  EXPECT_EQ(DigestOf(sample.path), digest);
}

TEST_F(DigestTest, SameResultOnAnyNumberOfThreads) {
  const std::string path = dir_.File("big.bin");
  // 37 pieces and 777 bytes leave uneven shares for 2 and 8 threads, with a short piece at the
  // end.
  const Bytes bytes = package_test::RandomBytes(37 * package::kScanPieceSize + 777, 8);
  package_test::WriteBytes(path, bytes);
  const Bytes reference = package_test::ReferenceDigSigResult(bytes);
  for (unsigned threads : {1U, 2U, 8U}) {
    package::SetScanThreadLimit(threads);
    EXPECT_EQ(DigestOf(path), reference) << threads << " threads";
  }
  // A file that is a whole number of pieces has no empty last piece.
  package_test::WriteBytes(path, Bytes(bytes.begin(), bytes.begin() + 32 * package::kScanPieceSize));
  // Runs with the limit of 8 that the loop left behind. Folding in the hash of an empty 33rd piece
  // would change the result.
  EXPECT_EQ(DigestOf(path),
            package_test::ReferenceDigSigResult(Bytes(bytes.begin(), bytes.begin() + 32 * package::kScanPieceSize)));
}

TEST_F(DigestTest, ReadAndSeekFailures) {
  unsigned char result[package::kDigestSize];
  testing::internal::CaptureStdout();
  platform::UniqueFd directory(::open(dir_.path().c_str(), O_RDONLY));
  // The directory opens, so the failure comes from reading; for the pipe below it comes from
  // seeking. Both return -1.
  EXPECT_EQ(package::ComputeDigSigResult(directory.get(), result), -1);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_EQ(package::ComputeDigSigResult(pipe_fds[0], result), -1);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "read head file failed!\nlseek packet file failed!\n");
}

// ---- Both checks from one read -----------------------------------------------------------

// Bytes this process has read through read calls so far (/proc/self/io), or -1.
long long BytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string name;
  long long value = -1;
  // Each line of the file is a label and a number. When the file is missing, the loop does not run
  // and the result is -1, which the caller uses to skip its test.
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return -1;
}

class PackageScanTest : public ::testing::Test {
 protected:
  void TearDown() override { package::SetScanThreadLimit(0); }
  // The stored signature block of a file's bytes, zero past its end.
  static Bytes BlockOf(const Bytes& bytes) {
    Bytes block(package::kDigSigSize, 0);
    // Stops at the end of the block or of the file, whichever comes first. A file of 1600 bytes
    // gives 64 bytes of its own and 448 zeros.
    for (std::size_t i = 0; i < block.size() && package::kDigSigOffset + i < bytes.size(); ++i) {
      block[i] = bytes[package::kDigSigOffset + i];
    }
    return block;
  }
  TempDir dir_;
};

// One scan gives what the two separate checks give, on lengths around the head,
// the signature block, the data offset and piece boundaries, on any thread count
// (the large file spreads over up to eight threads).
TEST_F(PackageScanTest, OneReadGivesTheValuesOfBothChecks) {
  const std::size_t piece = package::kScanPieceSize;
  const std::size_t sizes[] = {0,    1,         1536,  1600,      2048,           4096,
                               4097, piece - 1, piece, piece + 1, 5 * piece + 77, 160 * piece + 12345};
  const Bytes all = package_test::RandomBytes(sizes[std::size(sizes) - 1], 21);
  const std::string path = dir_.File("p.bin");
  for (std::size_t size : sizes) {
    const Bytes bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(size));
    package_test::WriteBytes(path, bytes);
    const uint32_t crc = package_test::ReferencePackageCrc(bytes);
    Bytes digest = package_test::ReferenceDigSigResult(bytes);
    digest.push_back(0);
    for (unsigned threads : {1U, 2U, 3U, 8U}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(threads) + " threads");
      package::SetScanThreadLimit(threads);
      const package::PackageScan scan(path.c_str(), true, true);
      EXPECT_EQ(scan.CheckCrc(crc), 0);
      EXPECT_EQ(scan.CheckCrc(crc ^ 0x80), frame::kResultFailed);
      uint32_t computed = crc ^ 1;
      EXPECT_TRUE(scan.ComputedCrc(&computed));
      EXPECT_EQ(computed, crc);
      EXPECT_EQ(scan.CheckDigSig(digest.data()), 0);
      ASSERT_NE(scan.SignatureBlock(), nullptr);
      EXPECT_EQ(Bytes(scan.SignatureBlock(), scan.SignatureBlock() + package::kDigSigSize), BlockOf(bytes));
      // Each check alone gives the same; a scan without the digest accepts none.
      const package::PackageScan crc_only(path.c_str(), true, false);
      EXPECT_EQ(crc_only.CheckCrc(crc), 0);
      const unsigned char zero[package::kSignedDigestBufferSize] = {};
      EXPECT_EQ(crc_only.CheckDigSig(zero), frame::kResultFailed);
      EXPECT_EQ(crc_only.SignatureBlock(), nullptr);
      EXPECT_EQ(package::PackageScan(path.c_str(), false, true).CheckDigSig(digest.data()), 0);
    }
    digest[5] ^= 1;
    EXPECT_EQ(package::PackageScan(path.c_str(), true, true).CheckDigSig(digest.data()), frame::kResultFailed);
  }
}

TEST_F(PackageScanTest, BothChecksReadThePackageOnce) {
  const std::string path = dir_.File("p.bin");
  const Bytes bytes = package_test::RandomBytes(40 * package::kScanPieceSize + 999, 22);
  package_test::WriteBytes(path, bytes);
  if (BytesReadSoFar() < 0) GTEST_SKIP() << "no /proc/self/io here";
  for (unsigned threads : {1U, 4U}) {
    package::SetScanThreadLimit(threads);
    const long long before = BytesReadSoFar();
    const package::PackageScan scan(path.c_str(), true, true);
    // Taken before the checks and the reference run, so that it covers just the construction of
    // the scan.
    const long long read = BytesReadSoFar() - before;
    EXPECT_EQ(scan.CheckCrc(package_test::ReferencePackageCrc(bytes)), 0);
    // The file is 40 pieces and 999 bytes long. Reading it a second time would add about 40 more
    // pieces, while the upper bound allows less than one extra, which leaves room for the small
    // reads of /proc/self/io itself.
    EXPECT_GE(read, static_cast<long long>(bytes.size())) << threads << " threads";
    EXPECT_LT(read, static_cast<long long>(bytes.size() + package::kScanPieceSize)) << threads << " threads";
  }
}

// The scan reports nothing itself: the CRC check's lines come when it is asked for,
// and nothing about the signature shows until the digest check is asked for.
TEST_F(PackageScanTest, MessagesComeInTheOrderTheChecksAreAskedFor) {
  package_test::ScopedTestLog log(dir_);
  const auto sample = package_test::BuildSample(dir_, 5000, 9000, 300);
  testing::internal::CaptureStdout();
  const package::PackageScan scan(sample.path.c_str(), true, true);
  EXPECT_EQ(log.Text(), "");
  EXPECT_EQ(scan.CheckCrc(1), frame::kResultFailed);
  const std::string after_crc = log.Text();
  EXPECT_NE(after_crc.find("Read head crc: 1, count file crc: "), std::string::npos);
  EXPECT_EQ(after_crc.find("sha256"), std::string::npos);
  EXPECT_EQ(after_crc.find("DigSig"), std::string::npos);
  unsigned char digest[package::kSignedDigestBufferSize] = {};
  EXPECT_EQ(scan.CheckDigSig(digest), frame::kResultFailed);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::string text = log.Text();
  EXPECT_LT(text.find("Read head crc:"), text.find("start check sha256!\n"));
  EXPECT_LT(text.find("start check sha256!\n"), text.find("Head DigSig is not equal to DigSigResult!\n"));
}

// The fingerprints of a file's pieces, computed here one piece after the other.
package::PieceFingerprints ReferencePieces(const Bytes& bytes, bool with_sha256) {
  package::PieceFingerprints pieces;
  pieces.file_length = bytes.size();
  pieces.has_sha256 = with_sha256;
  for (std::size_t at = 0; at < bytes.size(); at += package::kScanPieceSize) {
    Bytes piece(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + package::kScanPieceSize)));
    const std::size_t end = at + piece.size();
    uint32_t crc = 0;
    if (end > package::kDataOffset) {
      const std::size_t skip = at < package::kDataOffset ? package::kDataOffset - at : 0;
      crc = package_test::ReferenceCrc32Mpeg(piece.data() + skip, piece.size() - skip, 0);
    }
    pieces.crc.push_back(crc);
    if (!with_sha256) continue;
    for (std::size_t i = package::kDigSigOffset; i < package::kDigSigOffset + package::kDigSigSize; ++i) {
      if (i >= at && i < end) piece[i - at] = 0;
    }
    std::array<uint8_t, 32> h{};
    SHA256(piece.data(), piece.size(), h.data());
    pieces.sha256.push_back(h);
  }
  return pieces;
}

void ExpectSamePieces(const package::PieceFingerprints& got, const package::PieceFingerprints& want) {
  EXPECT_EQ(got.file_length, want.file_length);
  EXPECT_EQ(got.has_sha256, want.has_sha256);
  EXPECT_EQ(got.crc, want.crc);
  EXPECT_EQ(got.sha256, want.sha256);
}

// Every kind of scan fingerprints the pieces of the file from byte 0, on lengths
// around the signature block, the data offset and piece boundaries and on any
// thread count; the SHA-256 values come with the digest, the CRCs always.
TEST_F(PackageScanTest, PiecesMatchTheReferenceOnEveryKindOfScan) {
  const std::size_t piece = package::kScanPieceSize;
  const std::size_t sizes[] = {0, 1, 1700, 4096, 4097, piece - 1, piece, piece + 1, 2 * piece, 70 * piece + 4321};
  const Bytes all = package_test::RandomBytes(sizes[std::size(sizes) - 1], 23);
  const std::string path = dir_.File("p.bin");
  for (std::size_t size : sizes) {
    Bytes bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(size));
    // A signature block that is not zero, so that reading it as zeros shows.
    for (std::size_t i = package::kDigSigOffset; i < std::min(size, std::size_t{package::kDigSigOffset + 40}); ++i) {
      bytes[i] = 0xA5;
    }
    package_test::WriteBytes(path, bytes);
    const package::PieceFingerprints with_sha = ReferencePieces(bytes, true);
    const package::PieceFingerprints crc_only = ReferencePieces(bytes, false);
    ASSERT_EQ(with_sha.crc.size(), (size + piece - 1) / piece);
    for (unsigned threads : {1U, 3U, 8U}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(threads) + " threads");
      package::SetScanThreadLimit(threads);
      ExpectSamePieces(package::PackageScan(path.c_str(), true, true).Pieces(), with_sha);
      ExpectSamePieces(package::PackageScan(path.c_str(), false, true).Pieces(), with_sha);
      ExpectSamePieces(package::PackageScan(path.c_str(), true, false).Pieces(), crc_only);
    }
  }
}

// The package CRC follows from the pieces' CRCs, and a changed byte changes the
// values of its own piece only.
TEST_F(PackageScanTest, PiecesJoinToThePackageCrcAndChangeOnlyWhereTheFileDoes) {
  const std::string path = dir_.File("p.bin");
  const Bytes bytes = package_test::RandomBytes(9 * package::kScanPieceSize + 99, 24);
  package_test::WriteBytes(path, bytes);
  package::SetScanThreadLimit(4);
  const package::PieceFingerprints before = package::PackageScan(path.c_str(), true, true).Pieces();
  uint32_t joined = 0xFFFFFFFFU;
  for (std::size_t i = 0; i < before.crc.size(); ++i) {
    const uint64_t start = std::max<uint64_t>(i * package::kScanPieceSize, package::kDataOffset);
    const uint64_t end = std::min<uint64_t>((i + 1) * package::kScanPieceSize, bytes.size());
    joined = package::Crc32MpegJoin(joined, before.crc[i], end - start);
  }
  EXPECT_EQ(joined, package_test::ReferencePackageCrc(bytes));

  const uint64_t changed = 5 * package::kScanPieceSize + 1000;
  package_test::PatchByte(path, changed, static_cast<uint8_t>(bytes[changed] ^ 0x10));
  const package::PieceFingerprints after = package::PackageScan(path.c_str(), true, true).Pieces();
  ASSERT_EQ(after.crc.size(), before.crc.size());
  for (std::size_t i = 0; i < before.crc.size(); ++i) {
    EXPECT_EQ(after.crc[i] == before.crc[i], i != 5) << "piece " << i;
    EXPECT_EQ(after.sha256[i] == before.sha256[i], i != 5) << "piece " << i;
  }
}

// A failed open or read gives each check its own code and messages.
TEST_F(PackageScanTest, FailuresGiveEachCheckItsCodeAndMessages) {
  const std::string missing = dir_.File("absent");
  const struct {
    const char* name;
    std::string path;
    bool crc;
    bool digest;
    int crc_code;
    int digest_code;
    const char* console;  // of both checks together
    std::vector<std::string> log;
  } cases[] = {
      {"missing, both",
       missing,
       true,
       true,
       frame::kResultOpenFailed,
       frame::kResultOpenFailed,
       "",
       {"open file " + missing + " failed!\n", "open packet file failed!\n"}},
      {"directory, both",
       dir_.path(),
       true,
       true,
       frame::kResultFailed,
       frame::kResultReadFailed,
       "read head file failed!\n",
       {"Count crc failed!\n", "Failed to read TmpBuff data\n"}},
      {"directory, digest alone",
       dir_.path(),
       false,
       true,
       frame::kResultFailed,
       frame::kResultReadFailed,
       "",
       {"Count crc failed!\n", "Failed to read TmpBuff data\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir log_dir;
    package_test::ScopedTestLog log(log_dir);
    unsigned char digest[package::kSignedDigestBufferSize] = {};
    testing::internal::CaptureStdout();
    const package::PackageScan scan(c.path.c_str(), c.crc, c.digest);
    EXPECT_EQ(scan.CheckCrc(0), c.crc_code);
    EXPECT_EQ(scan.CheckDigSig(digest), c.digest_code);
    EXPECT_EQ(scan.SignatureBlock(), nullptr);
    uint32_t computed = 0;
    EXPECT_FALSE(scan.ComputedCrc(&computed));
    EXPECT_EQ(scan.Pieces().file_length, 0U);
    EXPECT_TRUE(scan.Pieces().crc.empty());
    EXPECT_TRUE(scan.Pieces().sha256.empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
    const std::string text = log.Text();
    std::size_t at = 0;
    for (const std::string& line : c.log) {
      const std::size_t found = text.find(line, at);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << text;
      if (found != std::string::npos) at = found + line.size();
    }
  }
}

// ---- Signature --------------------------------------------------------------------------

class SignatureTest : public ::testing::Test {
 protected:
  // 0 and the recovered digest, or DecryptDigSig's -1.
  int Recover(const std::string& package_path, const std::string& key_path, Bytes* digest) {
    const Bytes block = package_test::DigSigBlockOf(package_path);
    unsigned char out[package::kSignedDigestBufferSize];
    std::memset(out, 0xEE, sizeof out);
    const int result = package::DecryptDigSig(block.data(), out, key_path.c_str());
    if (result == 0) {
      EXPECT_EQ(out[package::kDigestSize], 0);
      digest->assign(out, out + package::kDigestSize);
    }
    return result;
  }
  // The head step's recovery of the signed digest, then the board's verifier (which
  // opens the block again from its own read of the package).
  int Check(const std::string& package_path, const std::string& key_path, bool accept_fold = false) {
    Bytes digest;
    if (Recover(package_path, key_path, &digest) != 0) return 100;
    const package::PackageScan scan(package_path.c_str(), false, true);
    return package::VerifyPackageSignature(scan, key_path.c_str(), accept_fold).code;
  }
  void Signed(const Bytes& message) {
    package_test::PutSignature(sample_.path, package_test::SignRaw(key_.pem_path, message));
  }

  TempDir dir_;
  const package_test::TestKey& key_ = package_test::KeyOfBits(2048);
  // Built from dir_ and key_, so it has to be declared after both. Each test gets a fresh fixture,
  // and patches to the sample do not reach other tests.
  package_test::SamplePackage sample_ = package_test::BuildSample(dir_, 70000, 500000, 4000, key_.pem_path);
};

TEST_F(SignatureTest, ValidSignatureWithBoardKeyFileInBothLineForms) {
  package_test::ScopedTestLog log(dir_);
  Bytes digest;
  ASSERT_EQ(Recover(sample_.path, key_.board_key_path, &digest), 0);
  // A format-2 signature: the signed digest is SHA-256 of M.
  EXPECT_EQ(digest,
            package_test::Sha256Bytes(package_test::ReferenceFormat2Message(package_test::ReadBytes(sample_.path))));
  EXPECT_EQ(Check(sample_.path, key_.board_key_path), 0);
  EXPECT_NE(log.Text().find("start check sha256!\n"), std::string::npos);
  EXPECT_NE(log.Text().find("Head DigSig is equal to DigSigResult!\n"), std::string::npos);

  // Bare digits and CRLF line ends read the same.
  std::string text = package_test::ReadText(key_.board_key_path);
  std::string bare;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    bare += line.substr(line.find("= ") + 2) + "\r\n";
    at = end + 1;
  }
  const std::string bare_path = dir_.File("bare.pub_key");
  std::ofstream(bare_path) << bare;
  EXPECT_EQ(Check(sample_.path, bare_path), 0);
}

TEST_F(SignatureTest, OneChangedByteInHeadTableOrDataIsRefused) {
  const Bytes original = package_test::ReadBytes(sample_.path);
  for (uint64_t offset :
       std::initializer_list<uint64_t>{5, 300, 2048, 2052 + 144 * 4 + 130, 4096, original.size() - 1}) {
    package_test::PatchByte(sample_.path, offset, static_cast<uint8_t>(original[offset] ^ 1));
    EXPECT_EQ(Check(sample_.path, key_.board_key_path), frame::kResultFailed) << "byte " << offset;
    package_test::PatchByte(sample_.path, offset, original[offset]);
  }
  EXPECT_EQ(Check(sample_.path, key_.board_key_path), 0);
}

TEST_F(SignatureTest, WrongKeyFailsToRecover) {
  testing::internal::CaptureStdout();
  Bytes digest;
  EXPECT_EQ(Recover(sample_.path, package_test::KeyOfBits(2048, 1).board_key_path, &digest), -1);
  // A search limited to position 0 tests for a prefix; the error number behind it is left open.
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("rsa_pkcs1_decrypt failed, ", 0), 0U);
}

TEST_F(SignatureTest, DigestDifferingOnlyInItsLastByteIsRefused) {
  Bytes digest = DigestOf(sample_.path);
  digest.back() ^= 0x01;
  // Signed that way in the old format: recovered fine, refused by the comparison
  // even where the old format is accepted.
  Signed(digest);
  Bytes recovered;
  ASSERT_EQ(Recover(sample_.path, key_.board_key_path, &recovered), 0);
  EXPECT_EQ(recovered, digest);
  EXPECT_EQ(Check(sample_.path, key_.board_key_path, true), frame::kResultFailed);
  // And the comparison itself, given such a digest directly.
  digest.push_back(0);
  EXPECT_EQ(package::CheckDigSig(sample_.path.c_str(), digest.data()), frame::kResultFailed);
}

TEST_F(SignatureTest, MessageLongerThan32BytesFails) {
  Bytes message = DigestOf(sample_.path);
  // 33 bytes are one more than a digest. The signature is valid for this message, yet recovery has
  // to fail rather than hand back the first 32 bytes.
  message.push_back(0x42);
  Signed(message);
  testing::internal::CaptureStdout();
  Bytes digest;
  EXPECT_EQ(Recover(sample_.path, key_.board_key_path, &digest), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "rsa_pkcs1_decrypt failed, -17408\n");
}

TEST_F(SignatureTest, KeyFileProblems) {
  const std::string text = package_test::ReadText(key_.board_key_path);
  const std::string one_line = dir_.File("one_line");
  std::ofstream(one_line) << text.substr(0, text.find('\n') + 1);
  const std::string bad_exponent = dir_.File("bad_exponent");
  std::ofstream(bad_exponent) << text.substr(0, text.find('\n') + 1) << "E = xyz\n";
  const struct {
    std::string path;
    const char* console;
  } cases[] = {{one_line, "mpi_read_file failed, -4\n!"},
               {bad_exponent, "mpi_read_file failed, -6\n!"},
               {dir_.File("absent"), "open rsa_decrypt failed!\n"}};
  const Bytes block = package_test::DigSigBlockOf(sample_.path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing::internal::CaptureStdout();
    Bytes digest;
    EXPECT_EQ(Recover(sample_.path, c.path, &digest), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
    // Below DecryptDigSig the words travel with the failure; nothing is printed.
    testing::internal::CaptureStdout();
    package::SignedDigest opened;
    const frame::Status status = package::OpenDigSig(block.data(), &opened, c.path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(status.code(), frame::kResultFailed);
    EXPECT_EQ(status.words(), c.console);
  }
  unsigned char out[package::kSignedDigestBufferSize];
  testing::internal::CaptureStdout();
  EXPECT_EQ(package::DecryptDigSig(nullptr, out, key_.board_key_path.c_str()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(SignatureTest, FourKilobitKeyFillsTheWholeBlock) {
  const package_test::TestKey& big = package_test::KeyOfBits(4096);
  // A signature by a key of 4096 bits takes 512 bytes, the full size of the block, where 2048 bits
  // fill only half of it. The separate file name keeps the fixture's own sample in the same
  // directory from being overwritten.
  const auto sample = package_test::BuildSample(dir_, 1000, 2000, 100, big.pem_path, "big.bin");
  EXPECT_EQ(Check(sample.path, big.board_key_path), 0);
  // The last byte of the block belongs to the signature.
  const Bytes block = package_test::DigSigBlockOf(sample.path);
  package_test::PatchByte(sample.path, package::kDigSigOffset + package::kDigSigSize - 1,
                          static_cast<uint8_t>(block.back() ^ 1));
  testing::internal::CaptureStdout();
  // A changed signature already fails at recovery, while a changed package byte gets as far as the
  // comparison.
  EXPECT_EQ(Check(sample.path, big.board_key_path), 100);
  testing::internal::GetCapturedStdout();
}

// The check only reads: the bytes and the modification time stay, on success and
// on every failure, and the stored signature block is never zeroed.
TEST_F(SignatureTest, CheckNeverChangesThePackage) {
  const package_test::FileState before = package_test::StateOf(sample_.path);
  Bytes digest = DigestOf(sample_.path);
  digest.push_back(0);
  EXPECT_EQ(package::CheckDigSig(sample_.path.c_str(), digest.data()), 0);
  digest[3] ^= 0xFF;
  EXPECT_EQ(package::CheckDigSig(sample_.path.c_str(), digest.data()), frame::kResultFailed);
  EXPECT_EQ(package::CheckPackageCrc(1, sample_.path.c_str()), frame::kResultFailed);
  Bytes recovered;
  EXPECT_EQ(Recover(sample_.path, key_.board_key_path, &recovered), 0);
  EXPECT_TRUE(package_test::SameState(before, package_test::StateOf(sample_.path)));
}

TEST_F(SignatureTest, OpenAndReadFailureCodes) {
  package_test::ScopedTestLog log(dir_);
  unsigned char digest[package::kSignedDigestBufferSize] = {};
  testing::internal::CaptureStdout();
  EXPECT_EQ(package::CheckDigSig(dir_.File("absent").c_str(), digest), frame::kResultOpenFailed);
  EXPECT_EQ(package::CheckDigSig(dir_.path().c_str(), digest), frame::kResultReadFailed);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // log only
  EXPECT_NE(log.Text().find("open packet file failed!\n"), std::string::npos);
  EXPECT_NE(log.Text().find("Failed to read TmpBuff data\n"), std::string::npos);
}

// Sets the immutable flag for the scope where the file system allows it: even
// root then cannot open the file for writing.
class ScopedImmutable {
 public:
  explicit ScopedImmutable(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {
    int flags = 0;
    // Gives up quietly where the file system has no such flags; set_ stays false and the
    // destructor then only closes the descriptor.
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    // Adds one bit to the flags just read, so that the file's other flags are kept.
    flags |= FS_IMMUTABLE_FL;
    set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~ScopedImmutable() {
    int flags = 0;
    // Undone only if it was set here. An immutable file cannot be deleted, so the scratch
    // directory could not be removed with the flag still on.
    if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice and clear the flag while the first object still
  // counts on it.
  ScopedImmutable(const ScopedImmutable&) = delete;
  ScopedImmutable& operator=(const ScopedImmutable&) = delete;

 private:
  int fd_;
  bool set_ = false;
};

TEST_F(SignatureTest, ReadOnlyPackageVerifies) {
  ASSERT_EQ(::chmod(sample_.path.c_str(), 0444), 0);
  ScopedImmutable immutable(sample_.path);
  const int writable = ::open(sample_.path.c_str(), O_RDWR);
  if (writable >= 0) {
    ::close(writable);
    GTEST_SKIP() << "cannot make the package unwritable here (root without file attributes)";
  }
  EXPECT_EQ(Check(sample_.path, key_.board_key_path), 0);
  uint32_t crc = 0;
  {
    platform::UniqueFd fd(::open(sample_.path.c_str(), O_RDONLY));
    ASSERT_TRUE(package::ComputePackageCrc(fd.get(), &crc).ok());
  }
  EXPECT_EQ(package::CheckPackageCrc(crc, sample_.path.c_str()), 0);
}

}  // namespace
