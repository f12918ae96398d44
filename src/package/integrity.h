#pragma once
// Integrity checks of a firmware package: the two CRC-32 routines, the package CRC
// over the component data, the package digest DigSigResult and its RSA signature.
//
// The package scans read the file in pieces of kScanPieceSize bytes into fixed
// buffers, so memory does not grow with the package; on a multi-core machine the
// pieces are spread over a few threads (the CRC pieces are joined in order, the
// digest fold is a XOR and does not depend on the order). A PackageScan serves both
// checks of a run from one read of the file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame/result_code.h"
#include "frame/status.h"
#include "package/package_constants.h"
#include "package/package_layout.h"

namespace package {

// Reflected CRC-32 (zlib, IEEE 802.3). The running value is inverted before and
// after, so starting from 0 gives the standard CRC-32 ("123456789": 0xCBF43926).
uint32_t Crc32(uint32_t value, const void* data, std::size_t length);

// MSB-first CRC-32/MPEG-2 (polynomial 0x04C11DB7), no inversion: a caller starts
// from 0xFFFFFFFF and continues with the returned value ("123456789": 0x0376E6E7).
uint32_t Crc32Mpeg(const void* data, std::size_t length, uint32_t value);

// Crc32Mpeg of `length` bytes B following a range whose running value was `value`,
// given only crc_of_b = Crc32Mpeg(B, length, 0): joins CRCs computed apart.
uint32_t Crc32MpegJoin(uint32_t value, uint32_t crc_of_b, uint64_t length);

// What a scan saw of each piece of the package: the pieces are kScanPieceSize bytes
// from byte 0, the last one shorter when the length is not a whole number of pieces
// (a file of a whole number of pieces has no empty last piece). Later readers of
// the package compare what they read against these values.
struct PieceFingerprints {
  uint64_t file_length = 0;
  bool has_sha256 = false;
  // SHA-256 of piece i, its bytes 1536..2047 read as zeros; when has_sha256.
  std::vector<std::array<uint8_t, 32>> sha256;
  // Crc32Mpeg(bytes of piece i at or after 4096, n, 0); 0 for a piece with none.
  std::vector<uint32_t> crc;
};

// The package CRC of an open package: Crc32Mpeg from 0xFFFFFFFF of the bytes from
// 4096 to the end of the file. Success, or the scan's failure (ScanFailure: its
// words are console only).
frame::Status ComputePackageCrc(int fd, uint32_t* crc);

// 0 when the package CRC of the file equals `expected`; -1 when it differs or
// cannot be computed; -3 when the file cannot be opened.
int CheckPackageCrc(uint32_t expected, const char* package_path);

// Recovers the signed digest from the signature block (kDigSigSize bytes) with the
// public key read from key_path (modulus line, then exponent line, hexadecimal).
// 0 with the 32 bytes and a terminating zero in `digest`, or -1 (console messages).
// The signed digest of either signature format (the format-2 message's SHA-256
// value, or the old fold value), as the board's head step keeps it.
int DecryptDigSig(const unsigned char* signature_block, unsigned char (&digest)[kSignedDigestBufferSize],
                  const char* key_path = kPublicKeyPath);

struct SignedDigest;
// DecryptDigSig with the signature's format (package/signature.h). Success, or
// kResultFailed with the words DecryptDigSig reports (console only; none for a
// null block).
frame::Status OpenDigSig(const unsigned char* signature_block, SignedDigest* signed_digest,
                         const char* key_path = kPublicKeyPath);

// DigSigResult of an open package: the fold of the SHA-256 values of its 262144-byte
// pieces, with the DigSig bytes 1536 to 2047 taken as zero. The file itself is only
// read. 0, or -1 with a console message.
int ComputeDigSigResult(int fd, unsigned char (&result)[kDigestSize]);

// The fingerprints of the pieces of an open package (with their SHA-256 values when
// `sha256` is set). Success, or the scan's failure (console words, as
// ComputePackageCrc's).
frame::Status ComputePieceFingerprints(int fd, bool sha256, PieceFingerprints* pieces);

// 0 when DigSigResult of the package equals the first 32 bytes of signed_digest;
// frame::kResultFailed (they differ or the digest cannot be computed),
// kResultOpenFailed, kResultSeekFailed or kResultReadFailed (the signature block)
// otherwise (log messages). The package is opened read-only and is
// never written.
int CheckDigSig(const char* package_path, const unsigned char* signed_digest);

// Both checks of a package from one read of the file: each piece is read once into
// a scan buffer and feeds, in the same pass, the package CRC (its bytes from 4096
// on) and its SHA-256 value for DigSigResult. The scan itself reports nothing;
// CheckCrc and CheckDigSig then give the results, codes and messages of
// CheckPackageCrc and CheckDigSig, in the order the caller asks for them, so a CRC
// failure is reported before anything about the signature.
class PackageScan {
 public:
  // Computes the package CRC when `crc` is set and DigSigResult when `digest` is.
  PackageScan(const char* package_path, bool crc, bool digest);

  // CheckPackageCrc's result and log lines (needs a scan with the CRC).
  int CheckCrc(uint32_t expected) const;
  // CheckDigSig's result and log lines (needs a scan with the digest): the old
  // fold DigSigResult against the signed digest.
  int CheckDigSig(const unsigned char* signed_digest) const;
  // The same for a format-2 signature: SHA-256 of the format-2 message of this
  // scan's pieces against the signed digest (package/signature.h).
  int CheckFormat2Digest(const unsigned char* signed_digest) const;
  // Success when the scan read the file to its end, else where it stopped
  // (ScanFailure of package/check_messages.h: console words, none for an open).
  frame::Status Outcome() const;
  // The computed package CRC, for display; false when the scan has none.
  bool ComputedCrc(uint32_t* crc) const;
  // The signature block as the scan read it (zero past the end of a short file);
  // nullptr when the scan has no digest or could not read the head.
  const unsigned char* SignatureBlock() const;
  // The pieces as this scan read them: crc for every scan that read the file,
  // sha256 as well when the scan computed the digest. Empty (file_length 0, no
  // pieces) when the scan failed.
  const PieceFingerprints& Pieces() const { return pieces_; }

  // How far the scan got: to the end, or where it stopped.
  enum class ScanState { kOk, kOpenFailed, kSeekFailed, kNoMemory, kHeadReadFailed, kReadFailed };

 private:
  int CompareSignedDigest(const unsigned char* signed_digest, const unsigned char* computed) const;

  std::string path_;
  bool crc_scanned_ = false;
  bool digest_scanned_ = false;
  ScanState state_ = ScanState::kOk;
  uint32_t crc_ = 0;
  unsigned char digest_[kDigestSize] = {};
  unsigned char block_[kDigSigSize] = {};
  bool block_read_ = false;
  PieceFingerprints pieces_;
};

// Largest number of threads a package scan uses (at least 1). The default follows
// the machine's cores, at most 8.
void SetScanThreadLimit(unsigned threads);
unsigned ScanThreadLimit();

}  // namespace package
