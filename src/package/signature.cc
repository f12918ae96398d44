#include "package/signature.h"

#include <algorithm>
#include <cstring>

#include "build_config.h"
#include "crypto/crypto.h"
#include "frame/log.h"
#include "package/package_layout.h"

namespace package {

const char* SignatureFormatName(SignatureFormat format) {
  switch (format) {
    case SignatureFormat::kFold:
      return "fold";
    case SignatureFormat::kFormat2:
      return "2";
    default:
      return "unknown";
  }
}

bool AcceptsFoldSignature() {
  return build_config::kAcceptFoldSignature;
}

bool ClassifySignedMessage(std::span<const uint8_t> message, SignedDigest* signed_digest) {
  std::memset(signed_digest->digest, 0, sizeof signed_digest->digest);
  signed_digest->format = SignatureFormat::kUnknown;
  if (message.size() <= kDigestSize) {
    std::copy(message.begin(), message.end(), signed_digest->digest);
    signed_digest->format = SignatureFormat::kFold;
    return true;
  }
  if (message.size() == kSha256DigestInfoPrefix.size() + kDigestSize &&
      std::equal(kSha256DigestInfoPrefix.begin(), kSha256DigestInfoPrefix.end(), message.begin())) {
    std::copy(message.begin() + kSha256DigestInfoPrefix.size(), message.end(), signed_digest->digest);
    signed_digest->format = SignatureFormat::kFormat2;
    return true;
  }
  return false;
}

std::vector<uint8_t> Format2Message(const PieceFingerprints& pieces) {
  std::vector<uint8_t> message(kFormat2TagSize + 8 + pieces.sha256.size() * kDigestSize);
  std::memcpy(message.data(), kFormat2Tag, kFormat2TagSize);
  for (std::size_t i = 0; i < 8; ++i)
    message[kFormat2TagSize + i] = static_cast<uint8_t>(pieces.file_length >> (8 * i));
  uint8_t* at = message.data() + kFormat2TagSize + 8;
  for (const std::array<uint8_t, 32>& h : pieces.sha256) {
    std::memcpy(at, h.data(), h.size());
    at += h.size();
  }
  return message;
}

std::array<uint8_t, kDigestSize> Format2Digest(const PieceFingerprints& pieces) {
  const std::vector<uint8_t> message = Format2Message(pieces);
  return crypto::Sha256Of(message.data(), message.size());
}

frame::Status Format2MessageOfFile(const std::string& package_path, std::vector<uint8_t>* message) {
  const PackageScan scan(package_path.c_str(), false, true);
  if (frame::Status outcome = scan.Outcome(); !outcome.ok()) return outcome;
  *message = Format2Message(scan.Pieces());
  return {};
}

SignatureVerdict VerifyPackageSignature(const PackageScan& scan, const char* key_path, bool accept_fold) {
  SignatureVerdict verdict;
  const unsigned char* block = scan.SignatureBlock();
  if (block == nullptr) {
    // The scan failed or has no digest: CheckDigSig gives its code and lines.
    verdict.code = scan.CheckDigSig(nullptr);
    if (verdict.code == 0) verdict.code = frame::kResultFailed;
    return verdict;
  }
  SignedDigest signed_digest;
  if (frame::ConsoleFailure(OpenDigSig(block, &signed_digest, key_path)) != 0) {
    verdict.code = frame::kResultFailed;
    return verdict;
  }
  verdict.format = signed_digest.format;
  if (signed_digest.format == SignatureFormat::kFormat2) {
    // The block's bytes after the signature are covered by nothing: format 2 has
    // them zero, so that no unsigned bytes travel in a signed package's head.
    if (!std::all_of(block + std::min(signed_digest.signature_bytes, std::size_t{kDigSigSize}), block + kDigSigSize,
                     [](unsigned char b) { return b == 0; })) {
      UPD_LOG(frame::kModuleUpdate, "bytes after the signature in the signature block are not zero: refused\n");
      verdict.code = frame::kResultFailed;
      return verdict;
    }
    verdict.code = scan.CheckFormat2Digest(signed_digest.digest);
    return verdict;
  }
  if (!accept_fold) {
    UPD_LOG(frame::kModuleUpdate, "package signed in the old fold format, which can be forged: refused\n");
    verdict.code = frame::kResultFailed;
    return verdict;
  }
  UPD_LOG(frame::kModuleUpdate,
          "warning: package signed in the old fold format, which can be forged: accepted by this build for the "
          "migration only\n");
  verdict.code = scan.CheckDigSig(signed_digest.digest);
  return verdict;
}

SignatureVerdict VerifyPackageSignature(const PackageScan& scan, const char* key_path) {
  return VerifyPackageSignature(scan, key_path, AcceptsFoldSignature());
}

}  // namespace package
