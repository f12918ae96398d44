#pragma once
// The package signature and its two formats.
//
// The signature block (DigSig, bytes 1536..2047) holds an RSA signature, k bytes
// big endian for a k-byte modulus, the rest of the block zero. The public-key
// operation gives a PKCS #1 v1.5 type-1 block whose message tells the format:
//   - 32 bare bytes: the old fold, DigSigResult (a XOR of the pieces' SHA-256
//     values). It is order-blind, equal pieces cancel and a subset of chosen pieces
//     hits any value, so it can be forged; boards refuse it unless built with the
//     migration option (UPDATE_ACCEPT_FOLD_SIGNATURE).
//   - a SHA-256 DigestInfo: format 2, RSASSA-PKCS1-v1_5 with SHA-256 over the
//     message M of Format2Message (what `openssl dgst -sha256 -sign` makes of M).
// docs/signature.md describes both byte by byte and the migration between them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "frame/status.h"
#include "package/integrity.h"
#include "package/package_constants.h"

namespace package {

enum class SignatureFormat { kUnknown, kFold, kFormat2 };

// "fold", "2" or "unknown", as pkgtool shows it.
const char* SignatureFormatName(SignatureFormat format);

// Whether this build accepts the old fold signature (the migration option).
bool AcceptsFoldSignature();

// The 8 bytes that open M.
inline constexpr char kFormat2Tag[] = "PKGSIG-2";
inline constexpr std::size_t kFormat2TagSize = sizeof kFormat2Tag - 1;

// The DER prefix of a SHA-256 DigestInfo (RFC 8017, 9.2 note 1): a format-2 message
// is these 19 bytes followed by SHA-256 of M.
inline constexpr std::array<uint8_t, 19> kSha256DigestInfoPrefix = {
    0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// What the public-key operation gave: the format and the 32 signed bytes (the fold
// value, or SHA-256 of M), followed by a terminating zero.
struct SignedDigest {
  SignatureFormat format = SignatureFormat::kUnknown;
  unsigned char digest[kSignedDigestBufferSize] = {};
  std::size_t signature_bytes = 0;  // k, the modulus length: the block's bytes from k on are not the signature's
};

// Tells the format of the message of a type-1 block. A message of at most 32 bytes
// is the old fold's (a shorter one read with zeros after it, as boards always
// have); the 19-byte SHA-256 DigestInfo prefix followed by 32 bytes is format 2;
// anything else is neither (false).
bool ClassifySignedMessage(std::span<const uint8_t> message, SignedDigest* signed_digest);

// M of a package: "PKGSIG-2", the package length as u64 little endian, then the
// SHA-256 value of each piece in order (pieces.has_sha256 must be set).
std::vector<uint8_t> Format2Message(const PieceFingerprints& pieces);

// SHA-256 of Format2Message(pieces): what a format-2 signature signs.
std::array<uint8_t, kDigestSize> Format2Digest(const PieceFingerprints& pieces);

// M of the package file at package_path, from one scan of it. Success, or the
// scan's failure when the file cannot be read (PackageScan::Outcome).
frame::Status Format2MessageOfFile(const std::string& package_path, std::vector<uint8_t>* message);

struct SignatureVerdict {
  int code = 0;  // 0, or a code of CheckDigSig (frame::kResultFailed, frame::kResultOpenFailed, ...)
  SignatureFormat format = SignatureFormat::kUnknown;
};

// The signature check of a package, the one every verifying step uses. `scan` must
// have been made with the digest; the signature block is the one the scan read, so
// what is verified is what was hashed. The block is opened with the public key at
// key_path (console messages of DecryptDigSig on failure) and its signed digest is
// compared with the scan's: SHA-256 of M from the scan's pieces for format 2, the
// fold DigSigResult for the old format when accept_fold is set (each use logged as
// forgeable). Log lines as CheckDigSig's. The caller turns a non-zero code into
// "update check digital signature failed.".
SignatureVerdict VerifyPackageSignature(const PackageScan& scan, const char* key_path, bool accept_fold);
// The same with this build's rule for the old fold (AcceptsFoldSignature()).
SignatureVerdict VerifyPackageSignature(const PackageScan& scan, const char* key_path);

}  // namespace package
