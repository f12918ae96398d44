// The board's public key read from its file, and the signed digest recovered
// from a signature block with it.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "frame/status.h"
#include "package/integrity.h"
#include "package/rsa_padding.h"
#include "package/signature.h"
#include "platform/file.h"

namespace package {
namespace {

// Codes shown in "mpi_read_file failed, %d\n!" (those of the key reader the board's
// key files were written for).
constexpr int kKeyLineMissing = -0x0004;
constexpr int kKeyLineInvalid = -0x0006;
constexpr int kKeyLineTooLong = -0x0008;
// Codes shown in "rsa_pkcs1_decrypt failed, %d\n".
constexpr int kRsaBadInput = -0x4080;
constexpr int kRsaInvalidPadding = -0x4100;
constexpr int kRsaPublicFailed = -0x4280;
constexpr int kRsaOutputTooLarge = -0x4400;

// A 4096-bit modulus has 1024 digits; a line may carry a name before them.
constexpr std::size_t kKeyLineSize = 2 * 1024 + 64;

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Reads one line of the key file as a hexadecimal number: the run of hexadecimal
// digits that ends the line ("N = 9F3A..." and a bare "9F3A..." both work), as
// big-endian bytes. 0, or one of the key-line codes.
int ReadKeyNumber(FILE* file, std::vector<uint8_t>* number) {
  char line[kKeyLineSize] = {};
  if (std::fgets(line, sizeof line, file) == nullptr) return kKeyLineMissing;
  std::size_t length = std::strlen(line);
  if (length == sizeof line - 1 && line[length - 1] != '\n') return kKeyLineTooLong;
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = '\0';
  std::size_t start = length;
  while (start > 0 && std::isxdigit(static_cast<unsigned char>(line[start - 1])) != 0) --start;
  if (start == length) return kKeyLineInvalid;
  // An odd count of digits has a first byte of one digit.
  number->assign((length - start + 1) / 2, 0);
  std::size_t digit = (length - start) % 2 == 0 ? 0 : 1;
  for (std::size_t i = start; i < length; ++i, ++digit) {
    (*number)[digit / 2] = static_cast<uint8_t>(((*number)[digit / 2] << 4) | HexDigitValue(line[i]));
  }
  return 0;
}

// The message of a PKCS #1 v1.5 type-1 block: 0 with the message in `message`, or
// a code of the RSA operation. `modulus` has no leading zeros and `signature` is as
// long as it.
int RecoverMessage(std::span<const uint8_t> modulus, std::span<const uint8_t> exponent,
                   std::span<const uint8_t> signature, std::vector<unsigned char>* message) {
  if (std::memcmp(signature.data(), modulus.data(), modulus.size()) >= 0) return kRsaPublicFailed;
  // A key the public operation cannot use fails as a block that does not unpad.
  const std::unique_ptr<crypto::RsaPublicKey> key = crypto::RsaPublicKey::FromBigEndian(modulus, exponent);
  if (!key) return kRsaInvalidPadding;
  std::vector<uint8_t> block(signature.size());
  if (!key->PublicOperation(signature, block)) return kRsaPublicFailed;
  return RemoveType1Padding(block, message) ? 0 : kRsaInvalidPadding;
}

}  // namespace

frame::Status OpenDigSig(const unsigned char* signature_block, SignedDigest* signed_digest, const char* key_path) {
  if (signature_block == nullptr) return frame::Status::Failure(frame::kResultFailed, "");
  // A public-key operation needs no random source.
  platform::UniqueFile key_file(std::fopen(key_path, "re"));
  if (!key_file) return frame::Status::Failure(frame::kResultFailed, "open rsa_decrypt failed!\n");
  std::vector<uint8_t> modulus;
  std::vector<uint8_t> exponent;
  int code = ReadKeyNumber(key_file.get(), &modulus);
  if (code == 0) code = ReadKeyNumber(key_file.get(), &exponent);
  if (code != 0) {
    return frame::Status::Failure(frame::kResultFailed, frame::Printed("mpi_read_file failed, %d\n!", code));
  }
  // The signature fills the first k bytes of the block, k the modulus length; a
  // modulus longer than the block cannot have signed it.
  const std::size_t zeros = static_cast<std::size_t>(
      std::find_if(modulus.begin(), modulus.end(), [](uint8_t b) { return b != 0; }) - modulus.begin());
  const std::span<const uint8_t> n = std::span<const uint8_t>(modulus).subspan(zeros);
  const std::size_t k = n.size();
  std::vector<unsigned char> message;
  code = k == 0 || k > kDigSigSize
             ? kRsaBadInput
             : RecoverMessage(n, exponent, std::span<const uint8_t>(signature_block, k), &message);
  // A message that is neither format's is too long for the old one.
  if (code == 0 && !ClassifySignedMessage(message, signed_digest)) code = kRsaOutputTooLarge;
  if (code != 0) {
    return frame::Status::Failure(frame::kResultFailed, frame::Printed("rsa_pkcs1_decrypt failed, %d\n", code));
  }
  signed_digest->signature_bytes = k;
  return {};
}

int DecryptDigSig(const unsigned char* signature_block, unsigned char (&digest)[kSignedDigestBufferSize],
                  const char* key_path) {
  SignedDigest signed_digest;
  if (frame::ConsoleFailure(OpenDigSig(signature_block, &signed_digest, key_path)) != 0) return -1;
  std::memcpy(digest, signed_digest.digest, sizeof digest);
  return 0;
}

}  // namespace package
