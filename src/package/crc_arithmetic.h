#pragma once
// CRC-32/MPEG-2 arithmetic modulo its generator polynomial, for CRCs of pieces
// computed apart and joined afterwards.

#include <cstdint>

namespace package {

// The package CRC gathered from pieces in any order. Crc32Mpeg is linear: over the
// bytes from D = 4096 to the end N it is
//   start x^(8(N-D)) + sum over pieces of crc0(piece) x^(8(N-e))
// (crc0 computed from 0, e the piece's end), that is x^(8N) times
//   start x^(-8D) + sum of crc0(piece) x^(-8e),
// a sum in which each piece counts on its own, whatever N turns out to be.
class CrcGather {
 public:
  void AddPiece(uint32_t crc_from_zero, uint64_t end);
  void Add(const CrcGather& other) { sum_ ^= other.sum_; }
  // The CRC, started from 0xFFFFFFFF, of the bytes from kDataOffset to `end`.
  uint32_t Value(uint64_t end) const;

 private:
  uint32_t sum_ = 0;
};

}  // namespace package
