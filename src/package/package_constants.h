#pragma once
// Build constants of the package format that the update tool and the host package
// tool (tools/pkgtool) must agree on. Changing one of them changes every package
// digest: a board only accepts packages built with the same values.

#include <cstddef>
#include <cstdint>

namespace package {

// Start value of each of the 32 bytes of DigSigResult.
inline constexpr uint8_t kDigSigFoldStart = 0x5C;
// Added (mod 256) to every byte of a piece's SHA-256 value before it is folded in.
inline constexpr uint8_t kDigSigFoldAddend = 0xA7;

// Piece size of the package scans: the CRC pass reads in pieces of this size, and
// the digest cuts the file from byte 0 into pieces of this size.
inline constexpr std::size_t kScanPieceSize = 262144;

// Length of DigSigResult and of the signed digest it is compared with.
inline constexpr std::size_t kDigestSize = 32;
// The signed digest buffer: the 32 digest bytes and a terminating zero.
inline constexpr std::size_t kSignedDigestBufferSize = kDigestSize + 1;

// The head's marker of a package whose components are encrypted (its fifth field).
inline constexpr const char* kEncryptedMarker = "ECI";

// The file name the tool expects for a package.
inline constexpr const char* kPackageFileName = "Program.bin";
// The board's public key; without it a package is accepted on its CRC alone.
inline constexpr const char* kPublicKeyPath = "/.pub_key";

}  // namespace package
