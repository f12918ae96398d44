#pragma once
// Checks of RSA key numbers shared by the implementations, so that both take and
// refuse the same keys and inputs.

#include <cstdint>
#include <span>

namespace crypto {

// `number` without its leading zero bytes.
std::span<const uint8_t> WithoutLeadingZeros(std::span<const uint8_t> number);

// -1, 0 or 1 as a is below, equal to or above b (big-endian, any leading zeros).
int CompareBigEndian(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Whether (n, e) is a key RsaPublicKey takes: n odd, above 1 and at most
// kMaxModulusBytes long without leading zeros, and 0 < e < n.
bool AcceptableKey(std::span<const uint8_t> n, std::span<const uint8_t> e);

}  // namespace crypto
