#pragma once
// Build constants of the package encryption, shared by the decryption tool on the
// board and the package builder on the host. Changing any of them makes packages
// built before unreadable, so they are fixed for the product line.

#include <cstdint>

namespace package {

// Byte that fills the 64-byte key-factor block behind the key-factor text.
inline constexpr uint8_t kKeyFactorFiller = 0xA5;
// Left rotation applied to the previous key byte in every key step.
inline constexpr uint8_t kKeyRotation = 3;
// Start state of the sample generator of every record.
inline constexpr uint8_t kSamplingSeed = 0x6B;
// Left rotation of the sample generator state before each cell after cell 0.
inline constexpr uint8_t kSamplingRotation = 3;

// Record geometry: 16 cells of 17 bytes, one sampled byte per cell.
inline constexpr uint32_t kSampleInterval = 17;
inline constexpr uint32_t kSampleBytes = 16;
inline constexpr uint32_t kRecordSize = kSampleInterval * kSampleBytes;  // 272

}  // namespace package
