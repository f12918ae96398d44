#pragma once
// The bytes of a package range as the package check saw them: the read-back of a
// flash write (or of an extracted file) is compared with the fingerprints of the
// package's pieces that the check computed, not with the file as it is now.
//
// The range is read back in order. Each piece of the package that the range
// touches is fingerprinted again from the bytes fed (the bytes of the piece
// outside the range are taken from the package file), with the SHA-256 when the
// check computed the digest and with the piece CRC otherwise, and compared with
// the check's value. A package whose bytes changed after the check (a stick that
// answers differently on a second read) therefore fails as surely as a writer
// that landed a wrong byte. Bytes that no fingerprint covers (the signature block
// for the SHA-256, the head for the CRC) are compared with the package file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame/expected_bytes.h"
#include "package/integrity.h"

namespace platform {
class DeviceReader;
}

namespace package {

class VerifiedRange final : public frame::ExpectedBytes {
 public:
  // [offset, offset + length) of the package file at package_path, whose pieces
  // the check fingerprinted as `pieces`.
  VerifiedRange(const PieceFingerprints& pieces, std::string package_path, uint64_t offset, uint64_t length);
  ~VerifiedRange() override;
  VerifiedRange(const VerifiedRange&) = delete;
  VerifiedRange& operator=(const VerifiedRange&) = delete;

  void Begin() override;
  void Feed(const uint8_t* data, std::size_t n) override;
  bool Matches() override;

  // True when the fingerprints cover the range at all (the check read the file).
  bool Covered() const;

 private:
  class Fingerprint;

  void StartPiece(uint64_t index);
  void FinishPiece();
  // Feeds package bytes [position, position + n) of the current piece.
  void FeedPiece(uint64_t position, const uint8_t* data, std::size_t n);
  // Feeds the package file's own bytes [from, to) of the current piece.
  void FeedFromFile(uint64_t from, uint64_t to);
  bool ReadFile(uint64_t position, uint8_t* out, std::size_t n);

  uint64_t file_length_;
  bool has_sha256_;
  uint64_t first_piece_ = 0;
  std::vector<std::array<uint8_t, 32>> sha256_;  // of the pieces the range touches
  std::vector<uint32_t> crc_;
  std::string path_;
  uint64_t offset_;
  uint64_t length_;

  uint64_t fed_ = 0;
  uint64_t piece_ = 0;
  bool in_piece_ = false;
  bool ok_ = true;
  std::unique_ptr<Fingerprint> fingerprint_;
  std::unique_ptr<platform::DeviceReader> file_;
};

}  // namespace package
