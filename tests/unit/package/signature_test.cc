/*
 * Checks how a signed message is recognised by its format, how the format 2 message M is put
 * together from a scan's pieces, and which verdict a signed package file gets. The first two tests
 * work on byte strings and plain files; the VerifierTest cases build a sample package, sign it in
 * place and send it through PackageScan into VerifyPackageSignature. The file on disk is what
 * these steps share, so it has to be written or signed before the scan that is to see it.
 */
#include "package/signature.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "package/integrity.h"
#include "package_test_support.h"
#include "pkgtool/package_builder.h"

namespace {

using package::SignatureFormat;
using package_test::Bytes;
using package_test::TempDir;

// The sizes below are multiples of the scan's own piece size, so the boundary cases move along
// when that constant changes.
constexpr std::size_t kPiece = package::kScanPieceSize;

// ---- The two messages -------------------------------------------------------------

TEST(ClassifySignedMessage, TellsTheFormatsApartAndRefusesEverythingElse) {
  const Bytes hash = package_test::RandomBytes(32, 1);
  const Bytes prefix(package::kSha256DigestInfoPrefix.begin(), package::kSha256DigestInfoPrefix.end());
  // The first argument is taken by value, so a caller's prefix or hash is extended only in the
  // copy.
  auto join = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  Bytes wrong_prefix = join(prefix, hash);
  wrong_prefix[14] ^= 0x01;  // another hash algorithm's identifier
  // Starts as the full 51 bytes, 19 of prefix and 32 of hash; erasing bytes 15 and 16 leaves 49,
  // with the lengths inside not adjusted.
  Bytes no_null = join(Bytes(prefix.begin(), prefix.end()), hash);
  no_null.erase(no_null.begin() + 15, no_null.begin() + 17);  // a DigestInfo without its NULL parameters
  // Refused messages expect 32 zeros as their digest, so a refusal has to clear it and may not
  // leave part of a message there.
  const struct {
    const char* name;
    Bytes message;
    bool ok;
    SignatureFormat format;
    Bytes digest;  // the 32 signed bytes
  } cases[] = {
      {"bare 32 bytes", hash, true, SignatureFormat::kFold, hash},
      {"shorter bare message, zeros after it", Bytes(hash.begin(), hash.begin() + 20), true, SignatureFormat::kFold,
       join(Bytes(hash.begin(), hash.begin() + 20), Bytes(12, 0))},
      {"SHA-256 DigestInfo", join(prefix, hash), true, SignatureFormat::kFormat2, hash},
      {"33 bytes", join(hash, Bytes{7}), false, SignatureFormat::kUnknown, Bytes(32, 0)},
      {"DigestInfo with one byte more", join(join(prefix, hash), Bytes{0}), false, SignatureFormat::kUnknown,
       Bytes(32, 0)},
      {"DigestInfo with one byte less", join(prefix, Bytes(hash.begin(), hash.end() - 1)), false,
       SignatureFormat::kUnknown, Bytes(32, 0)},
      {"other algorithm", wrong_prefix, false, SignatureFormat::kUnknown, Bytes(32, 0)},
      {"DigestInfo without NULL", no_null, false, SignatureFormat::kUnknown, Bytes(32, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    package::SignedDigest out;
    // The filler makes untouched bytes visible: a digest the classifier did not write would read
    // 0xEE instead of the expected hash or zeros.
    std::fill(std::begin(out.digest), std::end(out.digest), 0xEE);
    EXPECT_EQ(package::ClassifySignedMessage(c.message, &out), c.ok);
    EXPECT_EQ(out.format, c.format);
    EXPECT_EQ(Bytes(out.digest, out.digest + 32), c.digest);
    EXPECT_EQ(out.digest[32], 0);
  }
}

// M from a scan's pieces is the reference M, byte for byte, on lengths around the
// signature block and piece boundaries.
TEST(Format2Message, IsTheTagTheLengthAndEachPiecesHashInOrder) {
  TempDir dir;
  const std::string path = dir.File("p.bin");
  const Bytes all = package_test::RandomBytes(3 * kPiece + 5, 2);
  // Length 0 has no piece at all, kPiece exactly one, kPiece + 1 a second piece of a single byte,
  // and 3 * kPiece + 5 a fourth of five bytes.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{1600}, std::size_t{4097}, kPiece, kPiece + 1, 3 * kPiece + 5}) {
    SCOPED_TRACE(size);
    const Bytes bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(size));
    package_test::WriteBytes(path, bytes);
    const Bytes reference = package_test::ReferenceFormat2Message(bytes);
    // The piece count is rounded up, with 32 bytes for each hash after the first 16: length 0
    // gives 16 bytes, kPiece gives 48, kPiece + 1 gives 80.
    ASSERT_EQ(reference.size(), 16 + 32 * ((size + kPiece - 1) / kPiece));
    const package::PackageScan scan(path.c_str(), true, true);
    EXPECT_EQ(package::Format2Message(scan.Pieces()), reference);
    const std::array<uint8_t, 32> digest = package::Format2Digest(scan.Pieces());
    EXPECT_EQ(Bytes(digest.begin(), digest.end()), package_test::Sha256Bytes(reference));
    // The route that starts from a path must give the same bytes as the one that starts from a
    // finished scan.
    std::vector<uint8_t> from_file;
    ASSERT_TRUE(package::Format2MessageOfFile(path, &from_file).ok());
    EXPECT_EQ(from_file, reference);
  }
  // A file that cannot be read gives the scan's failure and leaves the message alone.
  const struct {
    std::string path;
    int code;
    const char* words;
  } unreadable[] = {{dir.File("absent"), frame::kResultOpenFailed, ""},
                    {dir.path(), frame::kResultReadFailed, "read head file failed!\n"}};
  // A missing path fails at the open and brings no words; a directory can be opened but not read,
  // so it reaches the read failure and its text.
  for (const auto& c : unreadable) {
    std::vector<uint8_t> none;
    const frame::Status status = package::Format2MessageOfFile(c.path, &none);
    EXPECT_EQ(status.code(), c.code) << c.path;
    EXPECT_EQ(status.words(), c.words) << c.path;
    EXPECT_TRUE(none.empty());
  }
}

// ---- The verifier -----------------------------------------------------------------

class VerifierTest : public ::testing::Test {
 protected:
  package::SignatureVerdict Verify(const std::string& path, bool accept_fold) {
    // Scans anew at each call, so a test may rewrite the file between two calls. The flag given
    // here takes the place of the build's own rule for the fold.
    const package::PackageScan scan(path.c_str(), true, true);
    return package::VerifyPackageSignature(scan, key_.board_key_path.c_str(), accept_fold);
  }
  // Signs the file in place. It returns void because ASSERT_TRUE can only stand in a function that
  // does.
  void SignWith(const std::string& path, SignatureFormat format) {
    std::string error;
    ASSERT_TRUE(pkgtool::SignPackageFile(path, key_.pem_path, &error, format)) << error;
  }

  TempDir dir_;
  // The PEM file signs and the board key file verifies; 2048 bits make a signature of 256 bytes.
  const package_test::TestKey& key_ = package_test::KeyOfBits(2048);
};

// Format 2 is accepted whatever the rule for the old fold; the fold only where
// it is accepted, each use logged as forgeable, and refused with the code of a bad
// signature otherwise.
TEST_F(VerifierTest, Format2IsAcceptedAndTheFoldOnlyWhereAllowed) {
  // Built without a key: SignWith signs this same file again for each case, in the format the case
  // names.
  const auto sample = package_test::BuildSample(dir_, 70000, 3 * kPiece, 4000);
  const struct {
    SignatureFormat signed_as;
    bool accept_fold;
    int code;
    const char* log;
  } cases[] = {
      {SignatureFormat::kFormat2, false, 0, "Head DigSig is equal to DigSigResult!\n"},
      {SignatureFormat::kFormat2, true, 0, "Head DigSig is equal to DigSigResult!\n"},
      {SignatureFormat::kFold, false, frame::kResultFailed, "which can be forged: refused\n"},
      {SignatureFormat::kFold, true, 0, "which can be forged: accepted by this build for the migration only\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(package::SignatureFormatName(c.signed_as)) + (c.accept_fold ? ", fold accepted" : ""));
    SignWith(sample.path, c.signed_as);
    // A log folder of its own for each case keeps a line logged by an earlier case from satisfying
    // the search.
    TempDir log_dir;
    package_test::ScopedTestLog log(log_dir);
    const package::SignatureVerdict verdict = Verify(sample.path, c.accept_fold);
    EXPECT_EQ(verdict.code, c.code);
    // The format is reported for a refused fold as well, not just for an accepted signature.
    EXPECT_EQ(verdict.format, c.signed_as);
    EXPECT_NE(log.Text().find(c.log), std::string::npos) << log.Text();
  }
  // This build's own rule.
  SignWith(sample.path, SignatureFormat::kFold);
  const package::PackageScan scan(sample.path.c_str(), false, true);
  // Without the last argument the build's rule decides, so both sides are compared and the test
  // holds whichever way the build is set.
  EXPECT_EQ(package::VerifyPackageSignature(scan, key_.board_key_path.c_str()).code == 0,
            package::AcceptsFoldSignature());
}

// Pieces inserted, swapped, appended or dropped, the signature block copied as it
// was: refused. The CRC is not looked at here; the board-level tests keep it.
TEST_F(VerifierTest, Format2RefusesRearrangedPieces) {
  const auto sample = package_test::BuildSample(dir_, 70000, 5 * kPiece + 300, 4000, key_.pem_path);
  const Bytes signed_bytes = package_test::ReadBytes(sample.path);
  // The swap reads up to the end of the fifth piece, byte 5 * kPiece, so the file has to be longer
  // than that.
  ASSERT_GT(signed_bytes.size(), 5 * kPiece);
  auto piece = [&](std::size_t i) {
    return Bytes(signed_bytes.begin() + static_cast<std::ptrdiff_t>(i * kPiece),
                 signed_bytes.begin() + static_cast<std::ptrdiff_t>((i + 1) * kPiece));
  };
  auto insert_at = [](Bytes bytes, std::size_t at, const Bytes& what) {
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), what.begin(), what.end());
    return bytes;
  };
  const Bytes random_piece = package_test::RandomBytes(kPiece, 3);
  Bytes swapped = signed_bytes;
  // Both copies read from signed_bytes and write to swapped. Within a single buffer the first copy
  // would destroy the fifth piece before it could be moved.
  std::copy(signed_bytes.begin() + 2 * kPiece, signed_bytes.begin() + 3 * kPiece, swapped.begin() + 4 * kPiece);
  std::copy(signed_bytes.begin() + 4 * kPiece, signed_bytes.begin() + 5 * kPiece, swapped.begin() + 2 * kPiece);
  Bytes tail = signed_bytes;
  tail[package::kDigSigOffset + package::kDigSigSize - 1] = 0x01;  // after the 256 signature bytes
  // Some cases put the same piece in twice: a check in which equal pieces cancel out would let
  // them through.
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"two equal pieces inserted",
       insert_at(insert_at(signed_bytes, 2 * kPiece, random_piece), 2 * kPiece, random_piece)},
      {"a copy of a piece inserted twice",
       insert_at(insert_at(signed_bytes, 3 * kPiece, piece(1)), 3 * kPiece, piece(1))},
      {"two pieces swapped", swapped},
      {"a piece appended", insert_at(signed_bytes, signed_bytes.size(), random_piece)},
      {"two equal pieces appended",
       insert_at(insert_at(signed_bytes, signed_bytes.size(), random_piece), signed_bytes.size(), random_piece)},
      {"the last piece dropped", Bytes(signed_bytes.begin(), signed_bytes.begin() + 5 * kPiece)},
      {"a byte after the signature in the block", tail},
  };
  // The untouched sample passes even with the fold refused, so the refusals below come from the
  // changes alone.
  EXPECT_EQ(Verify(sample.path, false).code, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    package_test::WriteBytes(sample.path, c.bytes);
    // Even with the fold allowed, a format 2 signature that does not match gets no second chance
    // as a fold: the verdict names format 2 and fails.
    const package::SignatureVerdict verdict = Verify(sample.path, true);
    EXPECT_EQ(verdict.format, SignatureFormat::kFormat2);
    EXPECT_EQ(verdict.code, frame::kResultFailed);
  }
}

// A signature made by the openssl command over a reference M is accepted: signers
// need nothing but M and a standard tool.
TEST_F(VerifierTest, OpensslDgstSignatureOverMIsAccepted) {
  const auto sample = package_test::BuildSample(dir_, 70000, 2 * kPiece + 1, 4000);
  const std::string message_path = dir_.File("M");
  const std::string signature_path = dir_.File("M.sig");
  // M is computed before the signature is put into the file, and the verdict below is still 0, so
  // the signature's own bytes must not influence M.
  package_test::WriteBytes(message_path, package_test::ReferenceFormat2Message(package_test::ReadBytes(sample.path)));
  const std::string command =
      "openssl dgst -sha256 -sign '" + key_.pem_path + "' -out '" + signature_path + "' '" + message_path + "'";
  // Signing with -sha256 gives a PKCS#1 signature over a SHA-256 DigestInfo, which the verifier
  // reports as format 2. The machine running the test needs the openssl command.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  package_test::PutSignature(sample.path, package_test::ReadBytes(signature_path));
  const package::SignatureVerdict verdict = Verify(sample.path, false);
  EXPECT_EQ(verdict.code, 0);
  EXPECT_EQ(verdict.format, SignatureFormat::kFormat2);
  // The same with one byte of the package changed is refused.
  package_test::PatchByte(sample.path, 5000, static_cast<uint8_t>(package_test::ReadBytes(sample.path)[5000] ^ 4));
  // Byte 5000 was XORed with 4, so it differs whatever it held before, and the signature no longer
  // fits the file.
  EXPECT_EQ(Verify(sample.path, false).code, frame::kResultFailed);
}

// Failures before any digest comparison keep CheckDigSig's codes; a block that does
// not open with the key is a bad signature.
TEST_F(VerifierTest, UnreadableOrUnopenableIsABadSignature) {
  const auto sample = package_test::BuildSample(dir_, 1000, 2000, 100, key_.pem_path);
  // The capture covers all the checks below, and the last line wants the decryption message at
  // position 0, so the earlier failures may not print anything to stdout.
  testing::internal::CaptureStdout();
  const package::PackageScan missing(dir_.File("absent").c_str(), true, true);
  EXPECT_EQ(package::VerifyPackageSignature(missing, key_.board_key_path.c_str(), false).code,
            frame::kResultOpenFailed);
  const package::PackageScan directory(dir_.path().c_str(), true, true);
  EXPECT_EQ(package::VerifyPackageSignature(directory, key_.board_key_path.c_str(), false).code,
            frame::kResultReadFailed);
  // Scanned without digests, the package offers nothing to hold against the signature; that has to
  // end as a failure, not as an acceptance.
  const package::PackageScan crc_only(sample.path.c_str(), true, false);
  EXPECT_EQ(package::VerifyPackageSignature(crc_only, key_.board_key_path.c_str(), false).code, frame::kResultFailed);
  const package::PackageScan scan(sample.path.c_str(), true, true);
  // The other key has the same size, so the block's length fits and only the key itself is wrong.
  const package::SignatureVerdict other_key =
      package::VerifyPackageSignature(scan, package_test::KeyOfBits(2048, 1).board_key_path.c_str(), false);
  EXPECT_EQ(other_key.code, frame::kResultFailed);
  // No message came out of the block, so no format can be named.
  EXPECT_EQ(other_key.format, SignatureFormat::kUnknown);
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("rsa_pkcs1_decrypt failed, ", 0), 0U);
}

}  // namespace
