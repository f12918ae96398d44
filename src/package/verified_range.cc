#include "package/verified_range.h"

#include <algorithm>
#include <cstring>

#include "crypto/crypto.h"
#include "package/package_constants.h"
#include "package/package_layout.h"
#include "platform/flash_devices.h"

namespace package {

// The running fingerprint of one piece: SHA-256, or the piece CRC.
class VerifiedRange::Fingerprint {
 public:
  explicit Fingerprint(bool sha256) : sha256_(sha256) {}

  bool Start() {
    crc_ = 0;
    if (!sha256_) return true;
    digest_ = crypto::Sha256();
    return digest_.ok();
  }
  bool Update(const uint8_t* data, std::size_t n) {
    if (!sha256_) {
      crc_ = Crc32Mpeg(data, n, crc_);
      return true;
    }
    digest_.Update(data, n);
    return digest_.ok();
  }
  bool FinalSha256(std::array<uint8_t, 32>* out) {
    const crypto::Sha256Digest digest = digest_.Final();
    if (!digest_.ok()) return false;
    std::copy(digest.begin(), digest.end(), out->begin());
    return true;
  }
  uint32_t Crc() const { return crc_; }

 private:
  bool sha256_;
  crypto::Sha256 digest_;
  uint32_t crc_ = 0;
};

namespace {

constexpr uint64_t kPiece = kScanPieceSize;
constexpr std::size_t kChunk = 65536;

}  // namespace

VerifiedRange::VerifiedRange(const PieceFingerprints& pieces, std::string package_path, uint64_t offset,
                             uint64_t length)
    : file_length_(pieces.file_length),
      has_sha256_(pieces.has_sha256),
      path_(std::move(package_path)),
      offset_(offset),
      length_(length),
      fingerprint_(std::make_unique<Fingerprint>(pieces.has_sha256)) {
  if (length == 0 || !Covered()) {
    Begin();
    return;
  }
  // Only the pieces the range touches are kept.
  first_piece_ = offset / kPiece;
  const uint64_t last = (offset + length - 1) / kPiece;
  if (has_sha256_) {
    if (last < pieces.sha256.size()) {
      sha256_.assign(pieces.sha256.begin() + static_cast<std::ptrdiff_t>(first_piece_),
                     pieces.sha256.begin() + static_cast<std::ptrdiff_t>(last + 1));
    }
  } else if (last < pieces.crc.size()) {
    crc_.assign(pieces.crc.begin() + static_cast<std::ptrdiff_t>(first_piece_),
                pieces.crc.begin() + static_cast<std::ptrdiff_t>(last + 1));
  }
  Begin();
}

VerifiedRange::~VerifiedRange() = default;

bool VerifiedRange::Covered() const {
  return file_length_ != 0 && offset_ + length_ <= file_length_ && offset_ + length_ >= offset_;
}

void VerifiedRange::Begin() {
  fed_ = 0;
  in_piece_ = false;
  ok_ = Covered() && (length_ == 0 || !(has_sha256_ ? sha256_.empty() : crc_.empty()));
  file_.reset();
}

bool VerifiedRange::ReadFile(uint64_t position, uint8_t* out, std::size_t n) {
  if (!file_) file_ = platform::OpenFileReader(path_.c_str());
  if (!file_) return false;
  std::size_t done = 0;
  while (done < n) {
    long got = file_->ReadAt(position + done, out + done, n - done);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

void VerifiedRange::FeedFromFile(uint64_t from, uint64_t to) {
  uint8_t buffer[kChunk];
  while (ok_ && from < to) {
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kChunk, to - from));
    if (!ReadFile(from, buffer, n)) {
      ok_ = false;
      return;
    }
    FeedPiece(from, buffer, n);
    from += n;
  }
}

void VerifiedRange::FeedPiece(uint64_t position, const uint8_t* data, std::size_t n) {
  // Which bytes the fingerprint leaves out: the signature block (read as zeros by
  // the digest) or everything before the component data (outside the CRC).
  const uint64_t skip_from = has_sha256_ ? kDigSigOffset : 0;
  const uint64_t skip_to = has_sha256_ ? kDigSigOffset + kDigSigSize : kDataOffset;
  uint64_t at = position;
  const uint64_t end = position + n;
  while (ok_ && at < end) {
    const uint8_t* bytes = data + (at - position);
    if (at >= skip_from && at < skip_to) {
      const uint64_t stop = std::min(end, skip_to);
      const std::size_t count = static_cast<std::size_t>(stop - at);
      if (has_sha256_) {
        static constexpr uint8_t kZeros[kDigSigSize] = {};
        ok_ = fingerprint_->Update(kZeros, count);
      }
      // The range's own bytes here are held to the package file as it is.
      if (ok_ && at >= offset_ && at < offset_ + length_) {
        uint8_t file_bytes[kDataOffset];
        ok_ = ReadFile(at, file_bytes, count) && std::memcmp(file_bytes, bytes, count) == 0;
      }
      at = stop;
      continue;
    }
    const uint64_t stop = at < skip_from ? std::min(end, skip_from) : end;
    ok_ = fingerprint_->Update(bytes, static_cast<std::size_t>(stop - at));
    at = stop;
  }
}

void VerifiedRange::StartPiece(uint64_t index) {
  piece_ = index;
  in_piece_ = true;
  ok_ = ok_ && fingerprint_->Start();
  // The piece's bytes before the range come from the package file.
  FeedFromFile(index * kPiece, std::max(index * kPiece, offset_));
}

void VerifiedRange::FinishPiece() {
  in_piece_ = false;
  const uint64_t piece_end = std::min(file_length_, (piece_ + 1) * kPiece);
  FeedFromFile(offset_ + fed_, piece_end);
  if (!ok_) return;
  const std::size_t slot = static_cast<std::size_t>(piece_ - first_piece_);
  if (has_sha256_) {
    std::array<uint8_t, 32> digest{};
    ok_ = fingerprint_->FinalSha256(&digest) && digest == sha256_[slot];
  } else {
    ok_ = fingerprint_->Crc() == crc_[slot];
  }
}

void VerifiedRange::Feed(const uint8_t* data, std::size_t n) {
  if (n > length_ - std::min(fed_, length_)) {
    ok_ = false;  // more than the range
    return;
  }
  while (ok_ && n > 0) {
    const uint64_t position = offset_ + fed_;
    if (!in_piece_) StartPiece(position / kPiece);
    if (!ok_) return;
    const uint64_t piece_end = (piece_ + 1) * kPiece;
    const std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(n, piece_end - position));
    FeedPiece(position, data, count);
    fed_ += count;
    data += count;
    n -= count;
    if (offset_ + fed_ == piece_end || fed_ == length_) FinishPiece();
  }
}

bool VerifiedRange::Matches() {
  return ok_ && fed_ == length_ && !in_piece_;
}

}  // namespace package
