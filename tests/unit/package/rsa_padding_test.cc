#include "package/rsa_padding.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "package/integrity.h"
#include "package_test_support.h"

namespace {

using package_test::Bytes;
using package_test::TempDir;

// 00 01, `ff` bytes of FF, 00, then `message`.
Bytes Type1Block(std::size_t ff, const Bytes& message) {
  // Sized once: GCC 12 at -O3 warns falsely of inserts into a short vector.
  Bytes block(3 + ff + message.size(), 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[2 + ff] = 0x00;
  std::copy(message.begin(), message.end(), block.begin() + static_cast<std::ptrdiff_t>(3 + ff));
  return block;
}

Bytes Changed(Bytes block, std::size_t at, uint8_t value) {
  block[at] = value;
  return block;
}

TEST(RemoveType1Padding, Blocks) {
  const Bytes digest(32, 0x5A);
  const Bytes good = Type1Block(29, digest);
  Bytes all_ff(40, 0xFF);
  all_ff[0] = 0x00;
  all_ff[1] = 0x01;
  const struct {
    const char* name;
    Bytes block;
    bool ok;
    Bytes message;
  } cases[] = {
      {"digest after 29 FF", good, true, digest},
      {"eight FF, the fewest", Type1Block(8, digest), true, digest},
      {"seven FF", Type1Block(7, digest), false, {}},
      {"empty message", Type1Block(8, {}), true, {}},
      {"message starting with 00 and FF", Type1Block(8, {0x00, 0xFF, 0x01}), true, {0x00, 0xFF, 0x01}},
      {"ten bytes", Type1Block(7, {}), false, {}},
      {"no 00 after the padding", all_ff, false, {}},
      {"block type 2", Changed(good, 1, 0x02), false, {}},
      {"first byte not 00", Changed(good, 0, 0x01), false, {}},
      {"padding byte FE", Changed(good, 7, 0xFE), false, {}},
      {"empty", {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes message = {0xEE};
    EXPECT_EQ(package::RemoveType1Padding(c.block, &message), c.ok);
    if (c.ok) {
      EXPECT_EQ(message, c.message);
    }
  }
}

// The private operation on a whole block of k bytes, no padding added.
Bytes PrivateOperation(const std::string& pem_path, const Bytes& block) {
  FILE* in = std::fopen(pem_path.c_str(), "r");
  EXPECT_NE(in, nullptr);
  EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
  Bytes signature(block.size());
  std::size_t length = signature.size();
  EXPECT_EQ(EVP_PKEY_sign(ctx, signature.data(), &length, block.data(), block.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return signature;
}

// The codes of the board's signature recovery for blocks and keys of every shape,
// as the key reader and the RSA routines of the board's key files report them.
TEST(DecryptDigSig, CodesOfBlocksAndKeys) {
  TempDir dir;
  const package_test::TestKey& key = package_test::KeyOfBits(2048);
  const std::string key_text = package_test::ReadText(key.board_key_path);
  const std::string e_line = key_text.substr(key_text.find('\n') + 1);
  auto key_file = [&](const std::string& name, const std::string& n_digits) {
    const std::string path = dir.File(name);
    std::ofstream(path) << "N = " << n_digits << "\n" << e_line;
    return path;
  };
  std::string n_digits = key_text.substr(key_text.find("= ") + 2);
  n_digits = n_digits.substr(0, n_digits.find('\n'));
  std::string even_n = n_digits;
  even_n.back() = "0123456789ABCDEF"[std::stoi(even_n.substr(even_n.size() - 1), nullptr, 16) & 0xE];

  const Bytes digest(32, 0x5A);
  Bytes short_digest(20, 0x33);
  Bytes expected_short = short_digest;
  expected_short.resize(32, 0);
  const struct {
    const char* name;
    Bytes block;  // signed with the private key (k bytes), or taken as it is
    bool sign;
    std::string key_path;
    int code;
    Bytes digest;
  } cases[] = {
      {"digest", Type1Block(256 - 35, digest), true, key.board_key_path, 0, digest},
      {"shorter digest, zero-filled", Type1Block(256 - 23, short_digest), true, key.board_key_path, 0, expected_short},
      {"empty message", Type1Block(256 - 3, {}), true, key.board_key_path, 0, Bytes(32, 0)},
      {"33-byte message", Type1Block(256 - 36, Bytes(33, 1)), true, key.board_key_path, -0x4400, {}},
      {"seven FF", Type1Block(7, Bytes(256 - 10, 1)), true, key.board_key_path, -0x4100, {}},
      {"block type 2", Changed(Type1Block(256 - 35, digest), 1, 2), true, key.board_key_path, -0x4100, {}},
      {"signature not below n", Bytes(256, 0xFF), false, key.board_key_path, -0x4280, {}},
      {"even modulus", Bytes(256, 0x01), false, key_file("even", even_n), -0x4100, {}},
      {"modulus of 513 bytes", Bytes(256, 0x01), false, key_file("long", "1" + std::string(1024, 'F')), -0x4080, {}},
      {"modulus zero", Bytes(256, 0x01), false, key_file("zero", "0000"), -0x4080, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.block.size(), 256U);
    Bytes block = c.sign ? PrivateOperation(key.pem_path, c.block) : c.block;
    block.resize(package::kDigSigSize, 0);
    unsigned char out[package::kSignedDigestBufferSize];
    std::memset(out, 0xEE, sizeof out);
    testing::internal::CaptureStdout();
    const int result = package::DecryptDigSig(block.data(), out, c.key_path.c_str());
    const std::string console = testing::internal::GetCapturedStdout();
    if (c.code == 0) {
      EXPECT_EQ(result, 0) << console;
      EXPECT_EQ(Bytes(out, out + 32), c.digest);
      EXPECT_EQ(out[32], 0);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(console, "rsa_pkcs1_decrypt failed, " + std::to_string(c.code) + "\n");
    }
  }
}

}  // namespace
