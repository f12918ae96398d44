// Reference vectors for the crypto primitives; the same tests run against every
// implementation (UPDATE_CRYPTO).

#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits at a time, so "010001" gives 01 00 01. The test i + 1 < size drops an odd last
// digit and keeps an empty text from wrapping below zero. std::stoi throws on a pair that does not
// start as a hex number.
Bytes Hex(std::string_view text) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// Writes the high half of each byte first and in lower case, 0xB5 as "b5". The expected values are
// compared as text, so a vector pasted in upper case would fail although its bytes are right.
std::string HexOf(const uint8_t* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 0xF];
  }
  return text;
}

// Lets a digest or a Bytes be passed directly. The two overloads differ in their number of
// arguments, so the call inside reaches the pointer version and does not recurse.
template <typename Container>
std::string HexOf(const Container& bytes) {
  return HexOf(bytes.data(), bytes.size());
}

TEST(CryptoImplementation, IsTheOneTheBuildChose) {
  const std::string name = crypto::ImplementationName();
  // rfind with position 0 can match nowhere but at the start, so this is a prefix test: the
  // reported name may carry more text after the expected one.
  EXPECT_EQ(name.rfind(UPDATE_CRYPTO_EXPECTED_NAME, 0), 0U) << name;
}

// ---- SHA-256 (FIPS 180-2 and its appendix B) ---------------------------------------

TEST(Sha256, ReferenceDigests) {
  // The lengths matter as much as the text. The third message has 56 bytes: with the 0x80 byte and
  // the 8-byte length that makes 65, so the padding spills into a second block. The million
  // letters fill exactly 15625 blocks, so there the padding takes a block of its own.
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Cuts the label to 20 characters, or a failure would print the million-letter message.
    SCOPED_TRACE(c.message.substr(0, 20));
    EXPECT_EQ(HexOf(crypto::Sha256Of(c.message.data(), c.message.size())), c.digest);
  }
}

TEST(Sha256, PiecesOfAnySizeGiveTheDigestOfTheWholeAndFinalStartsAfresh) {
  std::string message(1000000, 'a');
  crypto::Sha256 sha;
  ASSERT_TRUE(sha.ok());
  // Pieces that cross the 64-byte blocks at every offset, and empty ones.
  std::size_t at = 0;
  // The sizes run 0, 13, 104, 741, 45, 328 and so on, below 1031. The first piece is therefore
  // empty, and the mix of short and long ones makes Update both fill up a partly filled block and
  // take several whole blocks in one call.
  for (std::size_t size = 0; at < message.size(); size = (size * 7 + 13) % 1031) {
    // The last piece is cut to what is left, so the pieces add up to the message exactly.
    const std::size_t now = std::min(size, message.size() - at);
    sha.Update(message.data() + at, now);
    at += now;
  }
  EXPECT_EQ(HexOf(sha.Final()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_TRUE(sha.ok());
  // No new object is made here: the first Final must have reset the state, or "abc" would be
  // hashed as a continuation of the million letters. The Final after it, with no Update between,
  // must give the digest of the empty message.
  sha.Update("abc", 3);
  EXPECT_EQ(HexOf(sha.Final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexOf(sha.Final()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Varied bytes (not one repeated letter), at every alignment of the input and at
// the lengths around the padding's edges: a board's block function reads its
// words from any address and its schedule sees every byte value.
TEST(Sha256, VariedBytesAtEveryAlignment) {
  // 55 bytes is the longest message whose padding still fits its block (55 + 1 + 8 = 64) and 56
  // the first that needs another. 262147 is 4096 blocks and 3 bytes. In the byte formula 167 is
  // odd, so 256 bytes in a row take every value once, and the i >> 8 term shifts the next run:
  // byte 0 is 0, byte 256 is 13.
  const struct {
    std::size_t size;
    const char* digest;  // of byte i = (167 i + 13 (i >> 8)) mod 256
  } cases[] = {
      {1, "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
      {55, "47af9aa0b415d57c17d3232fe2d026d1f9be819690119a1f7ec3ed51e8e2b2f7"},
      {56, "269c6e4a4e528f09c67605a5af26e6275900e79ceafad69177f3a6cde22b826f"},
      {63, "7031c966f6dc1277903203dbf52914379c9f2357739b3fc9b58844474a21bd63"},
      {64, "b356b4a479b7b051e5d2063580ca0b67068c3e7c8621c32fda6885d8c7ecc0b0"},
      {65, "b5cbb64983488ab8b5d883daa896229fd83c18e924582d3af1d779c9c7aa1ed4"},
      {127, "21b9b9ad424ed44091a287522622745f07a750bc3d21a5d22567fd9bbf88cb1a"},
      {128, "8ae7d57f4c1a7949e0d0b465c0e2bec72de48e6b2829b0add6ce6451b415429c"},
      {1000, "20adb4b8a77aae4406da1f4ea3f81ff61b8776f5b972a300fb9705c8f5dd4342"},
      {262147, "f58df49d5862ec8f4858294f53c2e4817a617fb83ceb77029c45a4c16973f914"},
  };
  for (const auto& c : cases) {
    for (std::size_t offset = 0; offset < 4; ++offset) {
      SCOPED_TRACE(std::to_string(c.size) + " bytes at offset " + std::to_string(offset));
      // The vector's storage starts aligned, so offsets 0 to 3 cover every position relative to a
      // 32-bit word. The bytes before the offset are not hashed, hence one expected digest for all
      // four.
      Bytes buffer(offset + c.size);
      for (std::size_t i = 0; i < c.size; ++i) buffer[offset + i] = static_cast<uint8_t>(167 * i + 13 * (i >> 8));
      EXPECT_EQ(HexOf(crypto::Sha256Of(buffer.data() + offset, c.size)), c.digest);
      crypto::Sha256 sha;  // the same bytes in pieces that leave every block unaligned
      // 61 is 3 short of a block: the second piece completes the first block with 3 bytes and
      // leaves 58 for the next. The buffered path has to agree with the one-call digest above.
      for (std::size_t at = 0; at < c.size; at += 61)
        sha.Update(buffer.data() + offset + at, std::min<std::size_t>(61, c.size - at));
      EXPECT_EQ(HexOf(sha.Final()), c.digest);
    }
  }
}

TEST(Sha256, MovedStateCarriesOnAndTheMovedFromObjectIsNotOk) {
  crypto::Sha256 first;
  first.Update("ab", 2);
  // The move happens with two bytes pending, so the digest of "abc" comes out only if the
  // unfinished block travels with the state.
  crypto::Sha256 second(std::move(first));
  second.Update("c", 1);
  EXPECT_EQ(HexOf(second.Final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(first.ok());  // NOLINT(bugprone-use-after-move): what a moved-from object does
  // Using the moved-from object must do no harm: Update is ignored, and Final returns a
  // value-initialised digest instead of the one for "abc".
  first.Update("abc", 3);
  EXPECT_EQ(first.Final(), crypto::Sha256Digest{});
}

// ---- AES-256 (FIPS-197 appendix C.3, SP 800-38A F.1.5/F.1.6) -------------------------

const char kFips197Key[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char kSp80038aKey[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
// The two literals join into 128 digits, which is 64 bytes or four blocks, so one Process call has
// to handle more than one block.
const char kSp80038aPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char kSp80038aCipher[] =
    "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
    "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7";

// The span has a fixed size and does not own the bytes. The key must hold at least kAes256KeySize
// bytes, since nothing here checks it, and must live as long as the span is used.
std::span<const uint8_t, crypto::kAes256KeySize> KeyOf(const Bytes& key) {
  return std::span<const uint8_t, crypto::kAes256KeySize>(key.data(), crypto::kAes256KeySize);
}

TEST(Aes256Ecb, ReferenceBlocksBothWays) {
  const struct {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {kFips197Key, "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
      {kSp80038aKey, kSp80038aPlain, kSp80038aCipher},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    const Bytes key = Hex(c.key);
    const Bytes plain = Hex(c.plain);
    // Process counts blocks, not bytes: 1 for the first case and 4 for the second.
    const std::size_t blocks = plain.size() / crypto::kAesBlockSize;
    Bytes out(plain.size());
    // The flag fixes the direction for the life of the object: true encrypts, false decrypts. Both
    // directions are given the same key bytes.
    crypto::Aes256Ecb encrypt(true);
    ASSERT_TRUE(encrypt.ok());
    ASSERT_TRUE(encrypt.SetKey(KeyOf(key)));
    ASSERT_TRUE(encrypt.Process(plain.data(), out.data(), blocks));
    EXPECT_EQ(HexOf(out), c.cipher);
    // In place, the other way.
    crypto::Aes256Ecb decrypt(false);
    ASSERT_TRUE(decrypt.SetKey(KeyOf(key)));
    ASSERT_TRUE(decrypt.Process(out.data(), out.data(), blocks));
    EXPECT_EQ(out, plain);
  }
}

TEST(Aes256Ecb, NoKeyNoOutputAndANewKeyReplacesTheOld) {
  const Bytes plain = Hex("00112233445566778899aabbccddeeff");
  // The 0xEE filling shows whether the refused call below touched the output; it must stay as it
  // was.
  Bytes out(16, 0xEE);
  crypto::Aes256Ecb encrypt(true);
  EXPECT_FALSE(encrypt.Process(plain.data(), out.data(), 1));
  EXPECT_EQ(out, Bytes(16, 0xEE));
  // The temporary made by Hex dies at the end of this statement, while Process runs later, so
  // SetKey has to finish with the caller's bytes before it returns.
  ASSERT_TRUE(encrypt.SetKey(KeyOf(Hex(kSp80038aKey))));
  ASSERT_TRUE(encrypt.SetKey(KeyOf(Hex(kFips197Key))));
  ASSERT_TRUE(encrypt.Process(plain.data(), out.data(), 1));
  EXPECT_EQ(HexOf(out), "8ea2b7ca516745bfeafc49904b496089");
  // Each block on its own: two equal blocks give two equal blocks.
  const Bytes twice = Hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  Bytes out2(32);
  ASSERT_TRUE(encrypt.Process(twice.data(), out2.data(), 2));
  EXPECT_EQ(HexOf(out2), "8ea2b7ca516745bfeafc49904b4960898ea2b7ca516745bfeafc49904b496089");
  // The key schedule goes along with the move: the new object encrypts without another SetKey, and
  // the old one refuses as if it had no key.
  crypto::Aes256Ecb moved(std::move(encrypt));
  EXPECT_FALSE(encrypt.ok());  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(encrypt.Process(plain.data(), out.data(), 1));
  ASSERT_TRUE(moved.Process(plain.data(), out.data(), 1));
  EXPECT_EQ(HexOf(out), "8ea2b7ca516745bfeafc49904b496089");
}

// ---- RSA public operation ----------------------------------------------------------

// A 2048-bit key made with `openssl genrsa`, e = 65537, and in^e mod n as
// `openssl pkeyutl -verifyrecover -pkeyopt rsa_padding_mode:none` gave it.
const char kModulus[] =
    "db27d0cb5b752f67f74750efe687525406d83707382d437ab3c514728a00386bdc025ba0c68b78bb8c1a28c30aa15c4e"
    "32ca0fd4702ecdc7eb4d75af505d864088959d70f657812507cc54f4b461e7c7cfe5620058a4f87a3a1efec33e3a09dc"
    "ea089cfa30d7c6db69ab04e5822f51d34d666b288aafe0ddb6c0622420b3ad9ca559577c2f5db80804a3769aae2b23c1"
    "a70ceb12d03a3750fe7afb6766e2d812343f7e75727fa25a8b6b24a9c6c3ab63f61adc3546bcc96b5b98121b8e8dfd36"
    "d284c1f081c9e2d829cf616350d8df30af68e3112dce7cea18ed5ab4ca2ebc0106ace73521ac8adf0219653abd771069"
    "aa26b706fc2eb20e9e8d5122e2a59fa3";
// As long as the modulus, 256 bytes, and below it, since its first byte 5a is less than db. The
// operation refuses a value that is not below the modulus.
const char kInput[] =
    "5a5a5a5a5a5a5a5a5f23a607fb6f6dff0aa006360d032700b8ee2dc28910792792f3530a9699a13854f89800545be261"
    "1b6638d9776723e7bdaedc98affb1838bdf79b256619754e62ce76348ab87b41658cd4bb804b304abfeb7e76113d96dc"
    "32c1e1dc57b6a6089513ebaaf998019493ee6b4d873e93600f6d2dd62cd340c7a1d593af4020f19c37538995f4647c14"
    "35e3a96c0336bcebec3a317294328ab358c5b6e09060d88ccc75c67e70d2c2086c357954877d76990656a539145f8997"
    "52fba4300659788e552ef31495ba5686b63a07474daea858218bdaa025197f2ed34d4fec3359830d336f30eb1207f7b7"
    "e58069b5877038c66b61eb6faa723b4e";
const char kOutput[] =
    "d56f4ff4d57c70f172cc5d0381526c99d87b9b17ae4e07b2735b0798dc39905e9dbfcf8560aa1304a7147e015d845902"
    "763b2ba17615c65fe3f6df64af3ef365c617c84f7263c02be2e885475c16578a88fea6b76b197ada58cf101f50ccae2b"
    "98864c0a2dabf8a5a940130d5d8e9b75e6003980c32bbf05481381cfd91fab11b044c6ffe17543ae44248266c2378b06"
    "31bf9de04d0eb00dc75a69f8db778e5af36c7c3d9392cf6ecdfc3d9c5199c1fab941a8828e87bf26bf8c3cd37a010b84"
    "c2f8872e4ca702b2e97b53499fbd7bba46a4e064e831b6badc4cc86a928284d7c5ae555632c151d6195508c474af2409"
    "220aa98d3c21bfd84f84eafccf485fdd";
// Big-endian: 1 * 65536 + 0 * 256 + 1 = 65537.
const Bytes kExponent = {0x01, 0x00, 0x01};

TEST(RsaPublicKey, OperationAgreesWithTheOpensslCommand) {
  const Bytes n = Hex(kModulus);
  // Leading zeros of the modulus do not count.
  Bytes padded_n(3 + n.size(), 0);
  std::copy(n.begin(), n.end(), padded_n.begin() + 3);
  for (const Bytes& modulus : {n, padded_n}) {
    const auto key = crypto::RsaPublicKey::FromBigEndian(modulus, kExponent);
    ASSERT_NE(key, nullptr);
    // The padded modulus is 259 bytes long but must still report 256, because this size decides
    // how long the input and output have to be.
    EXPECT_EQ(key->ModulusBytes(), 256U);
    Bytes out(256);
    ASSERT_TRUE(key->PublicOperation(Hex(kInput), out));
    EXPECT_EQ(HexOf(out), kOutput);
  }
}

TEST(RsaPublicKey, EdgeInputsAndInputsNotBelowTheModulus) {
  const Bytes n = Hex(kModulus);
  const auto key = crypto::RsaPublicKey::FromBigEndian(n, kExponent);
  ASSERT_NE(key, nullptr);
  Bytes zero(256, 0);
  Bytes one(256, 0);
  one.back() = 1;
  Bytes n_minus_1 = n;
  // n ends in a3, so flipping the lowest bit gives a2 and subtracts exactly 1 without a borrow.
  // Raised to an odd exponent, n - 1 acts as -1 and comes back unchanged.
  n_minus_1.back() ^= 1;  // n is odd
  Bytes n_plus_1 = n;
  // Adds 1 from the last byte upwards and goes on while a byte wraps to 0. All the work is in the
  // condition, so the body stays empty. Here a3 becomes a4 and the loop stops at once.
  for (std::size_t i = n_plus_1.size(); i-- > 0 && ++n_plus_1[i] == 0;) {
  }
  // In the refused rows the expected output is zero: an input of the right size that is not below
  // n must clear the buffer, not leave old bytes in it.
  const struct {
    const char* name;
    Bytes in;
    bool ok;
    Bytes out;
  } cases[] = {
      {"zero", zero, true, zero},
      {"one", one, true, one},
      {"n - 1 (odd e)", n_minus_1, true, n_minus_1},
      {"n", n, false, zero},
      {"above n", n_plus_1, false, zero},
      {"all ones", Bytes(256, 0xFF), false, zero},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled afresh for each case, so zeros found afterwards were written by the call.
    Bytes out(256, 0xEE);
    EXPECT_EQ(key->PublicOperation(c.in, out), c.ok);
    EXPECT_EQ(out, c.out);
  }
  // Sizes other than k.
  Bytes out(256, 0xEE);
  EXPECT_FALSE(key->PublicOperation(Bytes(255, 0), out));
  EXPECT_FALSE(key->PublicOperation(Bytes(257, 0), out));
  Bytes short_out(255);
  EXPECT_FALSE(key->PublicOperation(zero, short_out));
}

TEST(RsaPublicKey, SmallModulus) {
  // n = 187 = 11 * 17, e = 7: 88^7 mod 187 = 11 (the textbook example).
  const auto key = crypto::RsaPublicKey::FromBigEndian(Bytes{0xBB}, Bytes{7});
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->ModulusBytes(), 1U);
  // With a one-byte modulus the results can be checked by hand: 2^7 = 128 needs no reduction, and
  // 186 is n - 1 and returns itself. 187 equals n and 255 lies above it, so both are refused with
  // a zeroed output.
  const struct {
    uint8_t in;
    bool ok;
    uint8_t out;
  } cases[] = {{88, true, 11}, {2, true, 128}, {186, true, 186}, {187, false, 0}, {255, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.in));
    uint8_t out = 0xEE;
    EXPECT_EQ(key->PublicOperation(std::span<const uint8_t>(&c.in, 1), std::span<uint8_t>(&out, 1)), c.ok);
    EXPECT_EQ(out, c.out);
  }
}

TEST(RsaPublicKey, RefusedKeys) {
  const Bytes n = Hex(kModulus);
  Bytes even_n = n;
  even_n.back() ^= 1;
  // Bytes of 0xFF make the number odd with a nonzero top byte, so the length alone decides whether
  // it is taken.
  Bytes too_long(crypto::kMaxModulusBytes + 1, 0xFF);
  Bytes longest(crypto::kMaxModulusBytes, 0xFF);
  Bytes padded_longest(crypto::kMaxModulusBytes + 2, 0xFF);
  // Zeroing the two extra bytes leaves exactly kMaxModulusBytes that count. The limit applies
  // after leading zeros are dropped.
  padded_longest[0] = padded_longest[1] = 0;
  // The accepted exponents sit at the edges of the range: 1 with modulus 3, and 0xB9 = 185 with
  // 0xBB = 187. An exponent equal to n, or above it as 0x0100 = 256 is, must be refused.
  const struct {
    const char* name;
    Bytes n;
    Bytes e;
    bool taken;
  } cases[] = {
      {"even modulus", even_n, kExponent, false},
      {"empty modulus", {}, kExponent, false},
      {"zero modulus", {0, 0}, kExponent, false},
      {"modulus 1", {0, 1}, {}, false},
      {"modulus 3, e 1", {3}, {1}, true},
      {"empty exponent", n, {}, false},
      {"zero exponent", n, {0, 0}, false},
      {"exponent equal to n", n, n, false},
      {"exponent above n", Bytes{0xBB}, Bytes{0x01, 0x00}, false},
      {"exponent n - 2", Bytes{0xBB}, Bytes{0xB9}, true},
      {"modulus over the largest", too_long, kExponent, false},
      {"largest modulus", longest, kExponent, true},
      {"largest modulus with leading zeros", padded_longest, kExponent, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crypto::RsaPublicKey::FromBigEndian(c.n, c.e) != nullptr, c.taken);
  }
}

TEST(Cleanse, OverwritesEveryByte) {
  uint8_t secret[37];
  // The nonzero filling makes sure the zeros come from Cleanse. 37 is not a multiple of a word
  // size, so a version that clears whole words must handle the odd tail too.
  std::memset(secret, 0xA5, sizeof secret);
  crypto::Cleanse(secret, sizeof secret);
  for (uint8_t b : secret) EXPECT_EQ(b, 0);
}

}  // namespace
