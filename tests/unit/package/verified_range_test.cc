// The read-back comparison against the bytes the package check saw.

#include "package/verified_range.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

#include "package/integrity.h"
#include "package/package_constants.h"
#include "support/scratch_dir.h"

namespace package {
namespace {

constexpr uint64_t kPiece = kScanPieceSize;

std::string RandomText(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>(generator() & 0xff);
  return text;
}

class VerifiedRangeTest : public ::testing::Test {
 protected:
  void SetUp() override { Store(package_); }
  void Store(const std::string& bytes) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes; }

  // Feeds `bytes` in chunks of `chunk` and tells whether they match.
  static bool FeedAll(VerifiedRange& range, const std::string& bytes, std::size_t chunk) {
    range.Begin();
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      const std::size_t n = std::min(chunk, bytes.size() - at);
      range.Feed(reinterpret_cast<const uint8_t*>(bytes.data() + at), n);
    }
    return range.Matches();
  }

  testing_support::ScratchDir scratch_;
  std::string path_ = scratch_ / "Program.bin";
  // Three whole pieces and a short last one.
  std::string package_ = RandomText(3 * kPiece + 12345, 7);
};

struct RangeCase {
  const char* what;
  uint64_t offset;
  uint64_t length;
};

// Ranges inside one piece, across pieces, ending at the file's end, in the head.
constexpr RangeCase kRanges[] = {
    {"inside one piece", 5000, 20000},
    {"one whole piece", kPiece, kPiece},
    {"across three pieces", kPiece - 100, 2 * kPiece + 200},
    {"to the end of the file", 2 * kPiece + 7, kPiece + 12345 - 7},
    {"over the signature block", 1000, 10000},
    {"from the start", 0, 4096},
};

TEST_F(VerifiedRangeTest, TheCheckedBytesMatchAndEveryChangedByteFails) {
  for (bool digest : {true, false}) {
    const PackageScan scan(path_.c_str(), true, digest);
    ASSERT_EQ(scan.Pieces().file_length, package_.size());
    for (const RangeCase& c : kRanges) {
      SCOPED_TRACE(std::string(c.what) + (digest ? " (sha256)" : " (crc)"));
      VerifiedRange range(scan.Pieces(), path_, c.offset, c.length);
      const std::string bytes = package_.substr(c.offset, c.length);
      EXPECT_TRUE(FeedAll(range, bytes, 8192));
      EXPECT_TRUE(FeedAll(range, bytes, 131072));  // a new attempt starts afresh
      // A wrong byte at the start, in the middle, at the end of the range.
      for (uint64_t at : {uint64_t{0}, c.length / 2, c.length - 1}) {
        std::string wrong = bytes;
        wrong[at] = static_cast<char>(wrong[at] ^ 0x20);
        EXPECT_FALSE(FeedAll(range, wrong, 8192)) << "byte " << at;
      }
      // Too few bytes, and too many.
      EXPECT_FALSE(FeedAll(range, bytes.substr(0, c.length - 1), 8192));
      EXPECT_FALSE(FeedAll(range, bytes + "x", 8192));
    }
  }
}

TEST_F(VerifiedRangeTest, APackageChangedAfterTheCheckFailsThoughTheFlashHoldsTheFileAsItIsNow) {
  for (bool digest : {true, false}) {
    SCOPED_TRACE(digest ? "sha256" : "crc");
    Store(package_);
    const PackageScan scan(path_.c_str(), true, digest);
    const uint64_t offset = 4096;
    const uint64_t length = 2 * kPiece;
    std::string changed = package_;
    // Inside the range: the writer copied the changed file faithfully.
    changed[kPiece + 10] = static_cast<char>(changed[kPiece + 10] ^ 1);
    Store(changed);
    VerifiedRange inside(scan.Pieces(), path_, offset, length);
    EXPECT_FALSE(FeedAll(inside, changed.substr(offset, length), 65536));

    // Beside the range, in a piece it shares: that piece no longer is the checked one.
    changed = package_;
    changed[offset + length + 5] = static_cast<char>(changed[offset + length + 5] ^ 1);
    Store(changed);
    VerifiedRange beside(scan.Pieces(), path_, offset, length);
    EXPECT_FALSE(FeedAll(beside, package_.substr(offset, length), 65536));
  }
}

TEST_F(VerifiedRangeTest, RangesTheCheckDidNotCoverNeverMatch) {
  const PackageScan scan(path_.c_str(), true, true);
  struct Case {
    const char* what;
    PieceFingerprints pieces;
    uint64_t offset;
    uint64_t length;
  } cases[] = {
      {"past the checked length", scan.Pieces(), package_.size() - 10, 11},
      {"no scan", PieceFingerprints{}, 4096, 100},
      {"fingerprints missing", PieceFingerprints{package_.size(), true, {}, {}}, 4096, 100},
  };
  for (Case& c : cases) {
    VerifiedRange range(c.pieces, path_, c.offset, c.length);
    std::string bytes = package_.substr(c.offset, c.length);
    bytes.resize(c.length);
    EXPECT_FALSE(FeedAll(range, bytes, 4096)) << c.what;
  }
}

}  // namespace
}  // namespace package
