#include "acquisition/package_head.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "acquisition/transfers.h"
#include "frame/update_request.h"
#include "frame/update_types.h"
#include "unit/acquisition/run_capture.h"

namespace acquisition {
namespace {

using acquisition_test::RunCapture;

// Package bytes: head text, compatible list and a signature block of a marker byte.
std::string PackageBytes(const std::string& head_text, const std::string& compat_list, std::size_t size) {
  // Zero filling ends each text that is shorter than its field, and the copies are clipped to the
  // size, so a small package simply lacks its later parts.
  std::string bytes(size, '\0');
  std::copy_n(head_text.begin(), std::min(head_text.size(), bytes.size()), bytes.begin());
  if (bytes.size() > package::kCompatListOffset) {
    std::copy_n(compat_list.begin(),
                std::min<std::size_t>(compat_list.size(), bytes.size() - package::kCompatListOffset),
                bytes.begin() + package::kCompatListOffset);
  }
  for (std::size_t i = package::kDigSigOffset; i < std::min<std::size_t>(size, package::kHeadSize); ++i) bytes[i] = 'S';
  return bytes;
}

class ReadPackageHeadTest : public RunCapture {
 protected:
  void SetUp() override {
    RunCapture::SetUp();
    // Which branch runs depends on the board's key file; this machine has none.
    if (::access(package::kPublicKeyPath, F_OK) == 0) {
      GTEST_SKIP() << package::kPublicKeyPath << " exists on this machine";
    }
    package_ = dir_ + "/Program.bin";
  }

  // Names only the folder: the file name comes from MakePackageNames in Read, which has to yield
  // the same path as package_.
  frame::UpdateRequest LocalRequest(uint16_t update_type, uint16_t check_flag) const {
    frame::UpdateRequest request;
    request.TransType = frame::kTransLocal;
    request.PathFlag = 1;
    request.UpdateType = update_type;
    request.CheckFlag = check_flag;
    frame::CopyBounded(request.LocalPath, dir_.c_str());
    return request;
  }

  // The default key path is the one SetUp found absent. Results land in the members, so a second
  // call in one test starts with what the first left there.
  int Read(const frame::UpdateRequest& request, const char* key_path = package::kPublicKeyPath) {
    return ReadPackageHead(request, frame::MakePackageNames(request).remote, {head_, compat_, digest_}, key_path);
  }

  std::string package_;
  char head_[package::kHeadTextSize] = {};
  char compat_[package::kCompatListSize] = {};
  unsigned char digest_[package::kSignedDigestBufferSize] = {};
};

TEST_F(ReadPackageHeadTest, ReadsHeadTextAndCompatibleListOfALocalPackage) {
  WriteFile(package_, PackageBytes("V1.2.3 build 240305", "NVR-A,NVR-B,", 8192));
  EXPECT_EQ(Read(LocalRequest(frame::kTypeAll | frame::kTypeFirstPass, 0)), 0);
  EXPECT_STREQ(head_, "V1.2.3 build 240305");
  EXPECT_STREQ(compat_, "NVR-A,NVR-B,");
  EXPECT_EQ(std::count(digest_, digest_ + sizeof digest_, 0), static_cast<long>(sizeof digest_));
  EXPECT_TRUE(processes_.shell_commands.empty());
  const std::string log = Log();
  EXPECT_NE(log.find("]open file:" + package_ + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("]read head:V1.2.3 build 240305, compatlist:NVR-A,NVR-B,\n"), std::string::npos) << log;
  EXPECT_EQ(Console(), "");
}

// The file has 8 bytes, so the read comes back short; that counts as success, and the list beyond
// the end stays empty.
TEST_F(ReadPackageHeadTest, APackageShorterThanTheHeadTextGivesAnEmptyList) {
  WriteFile(package_, "V9 short");
  EXPECT_EQ(Read(LocalRequest(frame::kTypeFirstPass, 0)), 0);
  EXPECT_STREQ(head_, "V9 short");
  EXPECT_STREQ(compat_, "");
}

// Three of these four flag pairs would read the signature if a key were there, as the signed tests
// show; the missing key file overrides them.
TEST_F(ReadPackageHeadTest, WithoutAKeyNoRunReadsTheSignature) {
  WriteFile(package_, PackageBytes("V1", "A,", 4096));
  for (uint16_t check_flag : {0, 1}) {
    for (uint16_t update_type : {frame::kTypeAll, frame::kTypeAll | frame::kTypeFirstPass}) {
      EXPECT_EQ(Read(LocalRequest(update_type, check_flag)), 0);
      EXPECT_EQ(std::count(digest_, digest_ + sizeof digest_, 0), static_cast<long>(sizeof digest_));
    }
  }
}

// Full buffers have no terminating zero, hence the comparison by explicit length; the exact log
// line would show stray bytes if logging ran past a buffer.
TEST_F(ReadPackageHeadTest, TextsThatFillTheirBuffersAreLoggedWithinThem) {
  const std::string head(package::kHeadTextSize, 'H');
  const std::string compat(package::kCompatListSize, 'C');
  WriteFile(package_, PackageBytes(head, compat, 4096));
  EXPECT_EQ(Read(LocalRequest(frame::kTypeFirstPass, 0)), 0);
  EXPECT_EQ(std::string(head_, sizeof head_), head);
  EXPECT_EQ(std::string(compat_, sizeof compat_), compat);
  EXPECT_NE(Log().find("]read head:" + head + ", compatlist:" + compat + "\n"), std::string::npos);
}

// An RSA key pair, its public half written as the board's key file (modulus line,
// exponent line, hexadecimal), and signatures made with its private half.
class SigningKey {
 public:
  SigningKey() { key_.reset(EVP_RSA_gen(2048)); }

  std::string KeyFileText() const { return Hex(OSSL_PKEY_PARAM_RSA_N) + "\n" + Hex(OSSL_PKEY_PARAM_RSA_E) + "\n"; }
  // The 512-byte signature block: the PKCS #1 v1.5 type 1 signature of the raw
  // digest, big-endian in the first bytes, zero after them.
  std::string SignatureBlock(const std::string& digest) const {
    // With a 2048-bit key the signature takes 2048 / 8 = 256 bytes, so the second half of the
    // 512-byte block stays zero.
    std::string block(package::kDigSigSize, '\0');
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                                        EVP_PKEY_CTX_free);
    // Goes in as the capacity and comes back as the signature's length. No digest algorithm is
    // set, so the input is padded without a DigestInfo prefix and opening the signature returns
    // exactly these bytes.
    std::size_t length = block.size();
    bool signed_ok = context && EVP_PKEY_sign_init(context.get()) == 1 &&
                     EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
                     EVP_PKEY_sign(context.get(), reinterpret_cast<unsigned char*>(block.data()), &length,
                                   reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
    EXPECT_TRUE(signed_ok);
    return block;
  }

 private:
  std::string Hex(const char* name) const {
    // A null pointer makes OpenSSL allocate the number; it and the hexadecimal text belong to the
    // caller, so the text is copied before both are freed.
    BIGNUM* number = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key_.get(), name, &number), 1);
    char* text = BN_bn2hex(number);
    std::string hex = text;
    OPENSSL_free(text);
    BN_free(number);
    return hex;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

class SignedHeadTest : public ReadPackageHeadTest {
 protected:
  // The suite shares both key pairs, which the tests only read. Only key_ reaches a key file;
  // other_key_ makes signatures that must not open.
  static void SetUpTestSuite() {
    key_ = std::make_unique<SigningKey>();
    other_key_ = std::make_unique<SigningKey>();
  }
  static void TearDownTestSuite() {
    key_.reset();
    other_key_.reset();
  }
  void SetUp() override {
    ReadPackageHeadTest::SetUp();
    key_path_ = dir_ + "/pub_key";
    WriteFile(key_path_, key_->KeyFileText());
  }
  // A package whose signature block holds `block`.
  void WritePackage(const std::string& block) {
    std::string bytes = PackageBytes("V2.0.1", "NVR-A,", 8192);
    bytes.replace(package::kDigSigOffset, package::kDigSigSize, block);
    WriteFile(package_, bytes);
  }
  std::string Digest() const { return std::string(reinterpret_cast<const char*>(digest_), sizeof digest_); }

  static inline std::unique_ptr<SigningKey> key_;
  static inline std::unique_ptr<SigningKey> other_key_;
  std::string key_path_;
  const std::string signed_digest_ = std::string("0123456789abcdef0123456789ABCDEF");
};

TEST_F(SignedHeadTest, CheckOnlyAndSecondPassRunsRecoverTheSignedDigest) {
  WritePackage(key_->SignatureBlock(signed_digest_));
  struct Case {
    uint16_t update_type;
    uint16_t check_flag;
  };
  for (const Case& c :
       {Case{frame::kTypeAll | frame::kTypeFirstPass, 1}, Case{frame::kTypeAll, 0}, Case{frame::kTypeAll, 1}}) {
    SCOPED_TRACE(c.update_type);
    // Without this, the digest recovered by one case could let the next one pass.
    std::memset(digest_, 0, sizeof digest_);
    EXPECT_EQ(Read(LocalRequest(c.update_type, c.check_flag), key_path_.c_str()), 0);
    // The 32 signed bytes are followed by one zero, 33 bytes in all, the full length of digest_.
    EXPECT_EQ(Digest(), signed_digest_ + '\0');
  }
  EXPECT_STREQ(head_, "V2.0.1");
}

TEST_F(SignedHeadTest, AFirstPassDoesNotReadTheSignature) {
  // A block that no key opens: reading it would fail the step.
  WritePackage(std::string(package::kDigSigSize, 'S'));
  EXPECT_EQ(Read(LocalRequest(frame::kTypeAll | frame::kTypeFirstPass, 0), key_path_.c_str()), 0);
  EXPECT_EQ(Digest(), std::string(package::kSignedDigestBufferSize, '\0'));
  EXPECT_EQ(Console(), "");
}

TEST_F(SignedHeadTest, ASignatureThatTheKeyDoesNotOpenIsMinusOne) {
  for (const std::string& block : {other_key_->SignatureBlock(signed_digest_), std::string(package::kDigSigSize, 'S'),
                                   key_->SignatureBlock(signed_digest_ + "and more")}) {
    WritePackage(block);
    EXPECT_EQ(Read(LocalRequest(frame::kTypeAll, 0), key_path_.c_str()), frame::kResultFailed);
  }
  const std::string console = Console();
  EXPECT_NE(console.find("Decrypt sha256 data failed!\n"), std::string::npos) << console;
}

TEST_F(SignedHeadTest, APackageThatEndsBeforeTheSignatureIsRefused) {
  WriteFile(package_, PackageBytes("V2.0.1", "NVR-A,", package::kDigSigOffset));
  EXPECT_EQ(Read(LocalRequest(frame::kTypeAll, 1), key_path_.c_str()), frame::kResultFailed);
}

TEST_F(ReadPackageHeadTest, MissingPackageIsMinusThree) {
  EXPECT_EQ(Read(LocalRequest(frame::kTypeFirstPass, 0)), frame::kResultOpenFailed);
  EXPECT_EQ(Console(), "Get version failed (error No such file or directory)\n");
}

TEST_F(ReadPackageHeadTest, UnreadablePackageIsMinusFive) {
  // A directory opens for reading, but reading it fails.
  ASSERT_EQ(::mkdir(package_.c_str(), 0755), 0);
  EXPECT_EQ(Read(LocalRequest(frame::kTypeFirstPass, 0)), frame::kResultReadFailed);
  EXPECT_EQ(Console(), "Read version file failed!\n");
}

TEST_F(ReadPackageHeadTest, AFailedFetchPassesItsCodeOn) {
  frame::UpdateRequest request;
  request.TransType = frame::kTransTftp;
  request.UpdateType = frame::kTypeFirstPass;
  frame::CopyBounded(request.RemoteAddr, "192.168.1.10");
  const std::string line = TftpCommandLine("192.168.1.10", "Program.bin");
  processes_.shell_exit[line] = {1};
  EXPECT_EQ(Read(request), frame::kResultFailed);
  EXPECT_EQ(processes_.shell_commands.size(), 3U);
  EXPECT_EQ(Console(),
            "loading Program.bin....\nload bin file failed! please try again!\nGet remote bin file failed.\n");
  EXPECT_EQ(Log().find("open file:"), std::string::npos);
}

// Uses no fixture, so it also runs where the board's key file exists. Fetched kinds swap the /u/
// folder for /tmp/; the others keep the path unchanged.
TEST(HeadPackagePathTest, FetchedKindsReadTheFetchedFileOthersTheRemoteName) {
  struct Case {
    uint16_t kind;
    const char* expected;
  };
  for (const Case& c : {Case{frame::kTransTftp, "/tmp/Program.bin"}, Case{frame::kTransFtp, "/tmp/Program.bin"},
                        Case{frame::kTransTftpAlt, "/tmp/Program.bin"}, Case{frame::kTransNone, "/u/Program.bin"},
                        Case{frame::kTransLocal, "/u/Program.bin"}, Case{frame::kTransCloud, "/u/Program.bin"}}) {
    EXPECT_EQ(HeadPackagePath(c.kind, "/u/Program.bin"), c.expected) << c.kind;
  }
}

}  // namespace
}  // namespace acquisition
