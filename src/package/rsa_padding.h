#pragma once
// PKCS #1 v1.5 padding of RSA signature blocks, over the raw public operation of
// crypto::RsaPublicKey.

#include <cstdint>
#include <span>
#include <vector>

namespace package {

// The message of a type-1 block of k bytes (k the modulus length):
// 00 01, at least eight FF bytes, 00, then the message (possibly empty). false when
// the block is shorter than 11 bytes or not of that form.
bool RemoveType1Padding(std::span<const uint8_t> block, std::vector<uint8_t>* message);

}  // namespace package
