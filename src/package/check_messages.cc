// The messages and codes of the package checks on what a scan computed.

#include "package/check_messages.h"

#include <cstring>

#include "frame/log.h"
#include "package/integrity.h"
#include "package/signature.h"

namespace package {

frame::Status ScanFailure(PackageScan::ScanState state) {
  switch (state) {
    case PackageScan::ScanState::kOk:
      return {};
    case PackageScan::ScanState::kOpenFailed:
      return frame::Status::Failure(frame::kResultOpenFailed, "");
    case PackageScan::ScanState::kSeekFailed:
      return frame::Status::Failure(frame::kResultSeekFailed, "lseek packet file failed!\n");
    case PackageScan::ScanState::kNoMemory:
      return frame::Status::Failure(frame::kResultNoMemory, "malloc head memery failed!\n");
    case PackageScan::ScanState::kHeadReadFailed:
    case PackageScan::ScanState::kReadFailed:
      break;
  }
  return frame::Status::Failure(frame::kResultReadFailed, "read head file failed!\n");
}

frame::Status PackageScan::Outcome() const {
  return ScanFailure(state_);
}

int PackageScan::CheckCrc(uint32_t expected) const {
  if (state_ == ScanState::kOpenFailed) {
    UPD_LOG(frame::kModuleUpdate, "open file %s failed!\n", path_.c_str());
    return frame::kResultOpenFailed;
  }
  if (state_ != ScanState::kOk || !crc_scanned_) {
    if (crc_scanned_) frame::ConsoleFailure(ScanFailure(state_));
    UPD_LOG(frame::kModuleUpdate, "Count crc failed!\n");
    return frame::kResultFailed;
  }
  UPD_LOG(frame::kModuleUpdate, "Read head crc: %u, count file crc: %u.\n", expected, crc_);
  return crc_ == expected ? 0 : frame::kResultFailed;
}

int PackageScan::CheckDigSig(const unsigned char* signed_digest) const {
  return CompareSignedDigest(signed_digest, digest_);
}

int PackageScan::CheckFormat2Digest(const unsigned char* signed_digest) const {
  const std::array<uint8_t, kDigestSize> computed =
      state_ == ScanState::kOk && pieces_.has_sha256 ? Format2Digest(pieces_) : std::array<uint8_t, kDigestSize>{};
  return CompareSignedDigest(signed_digest, computed.data());
}

int PackageScan::CompareSignedDigest(const unsigned char* signed_digest, const unsigned char* computed) const {
  // Every message is log only. The signature block is the first thing read: a
  // package whose head cannot be read fails before anything about the digest.
  switch (state_) {
    case ScanState::kOpenFailed:
      UPD_LOG(frame::kModuleUpdate, "open packet file failed!\n");
      return frame::kResultOpenFailed;
    case ScanState::kSeekFailed:
      UPD_LOG(frame::kModuleUpdate, "Failed to lseek\n");
      return frame::kResultSeekFailed;
    case ScanState::kHeadReadFailed:
      UPD_LOG(frame::kModuleUpdate, "Failed to read TmpBuff data\n");
      return frame::kResultReadFailed;
    default:
      break;
  }
  UPD_LOG(frame::kModuleUpdate, "start check sha256!\n");
  if (state_ != ScanState::kOk || !digest_scanned_) {
    if (digest_scanned_) frame::ConsoleFailure(ScanFailure(state_));
    UPD_LOG(frame::kModuleUpdate, "Count 256 failed!\n");
    return frame::kResultFailed;
  }
  if (signed_digest == nullptr || std::memcmp(computed, signed_digest, kDigestSize) != 0) {
    UPD_LOG(frame::kModuleUpdate, "Head DigSig is not equal to DigSigResult!\n");
    return frame::kResultFailed;
  }
  UPD_LOG(frame::kModuleUpdate, "Head DigSig is equal to DigSigResult!\n");
  return 0;
}

}  // namespace package
