// The messages and codes of the package checks on what a scan computed.

#include "package/check_messages.h"

#include <cstring>

#include "frame/log.h"
#include "package/integrity.h"
#include "package/signature.h"

namespace package {

void ReportScanFailure(PackageScan::Status status) {
  switch (status) {
    case PackageScan::Status::kSeekFailed:
      frame::Console("lseek packet file failed!\n");
      break;
    case PackageScan::Status::kNoMemory:
      frame::Console("malloc head memery failed!\n");
      break;
    case PackageScan::Status::kHeadReadFailed:
    case PackageScan::Status::kReadFailed:
      frame::Console("read head file failed!\n");
      break;
    default:
      break;
  }
}

int PackageScan::CheckCrc(uint32_t expected) const {
  if (status_ == Status::kOpenFailed) {
    UPD_LOG(frame::kModuleUpdate, "open file %s failed!\n", path_.c_str());
    return frame::kResultOpenFailed;
  }
  if (status_ != Status::kOk || !crc_scanned_) {
    if (crc_scanned_) ReportScanFailure(status_);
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
      status_ == Status::kOk && pieces_.has_sha256 ? Format2Digest(pieces_) : std::array<uint8_t, kDigestSize>{};
  return CompareSignedDigest(signed_digest, computed.data());
}

int PackageScan::CompareSignedDigest(const unsigned char* signed_digest, const unsigned char* computed) const {
  // Every message is log only. The signature block is the first thing read: a
  // package whose head cannot be read fails before anything about the digest.
  switch (status_) {
    case Status::kOpenFailed:
      UPD_LOG(frame::kModuleUpdate, "open packet file failed!\n");
      return frame::kResultOpenFailed;
    case Status::kSeekFailed:
      UPD_LOG(frame::kModuleUpdate, "Failed to lseek\n");
      return frame::kResultSeekFailed;
    case Status::kHeadReadFailed:
      UPD_LOG(frame::kModuleUpdate, "Failed to read TmpBuff data\n");
      return frame::kResultReadFailed;
    default:
      break;
  }
  UPD_LOG(frame::kModuleUpdate, "start check sha256!\n");
  if (status_ != Status::kOk || !digest_scanned_) {
    if (digest_scanned_) ReportScanFailure(status_);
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
