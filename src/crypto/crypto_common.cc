// The parts of the crypto interface that either implementation serves alike.

#include <cstring>

#include "crypto/crypto.h"
#include "crypto/key_numbers.h"

namespace crypto {

Sha256Digest Sha256Of(const void* data, std::size_t size) {
  Sha256 sha;
  sha.Update(data, size);
  return sha.Final();
}

std::unique_ptr<RsaPublicKey> RsaPublicKey::FromBigEndian(std::span<const uint8_t> n, std::span<const uint8_t> e) {
  if (!AcceptableKey(n, e)) return nullptr;
  return FromNumbers(WithoutLeadingZeros(n), WithoutLeadingZeros(e));
}

std::size_t RsaPublicKey::ModulusBytes() const {
  return k_;
}

bool RsaPublicKey::PublicOperation(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (out.size() != k_) return false;
  std::memset(out.data(), 0, out.size());
  if (in.size() != k_) return false;
  if (Exponentiate(in, out)) return true;
  std::memset(out.data(), 0, out.size());
  return false;
}

}  // namespace crypto
