// The parts of the crypto interface that either implementation serves alike.

#include "crypto/crypto.h"

namespace crypto {

Sha256Digest Sha256Of(const void* data, std::size_t size) {
  Sha256 sha;
  sha.Update(data, size);
  return sha.Final();
}

}  // namespace crypto
