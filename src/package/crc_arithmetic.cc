#include "package/crc_arithmetic.h"

#include <isa-l/crc.h>
#include <zlib.h>

#include "package/integrity.h"
#include "package/package_constants.h"

namespace package {
namespace {

constexpr uint32_t kMpegPolynomial = 0x04C11DB7;

// a * b modulo the generator polynomial (MSB-first: bit 31 is x^31).
uint32_t MultiplyModulo(uint32_t a, uint32_t b) {
  uint32_t r = 0;
  for (int i = 31; i >= 0; --i) {
    r = (r & 0x80000000U) != 0 ? (r << 1) ^ kMpegPolynomial : r << 1;
    if (((b >> i) & 1U) != 0) r ^= a;
  }
  return r;
}

// base^exponent modulo the generator polynomial.
uint32_t PowerModulo(uint32_t base, uint64_t exponent) {
  uint32_t result = 1;
  while (exponent != 0) {
    if ((exponent & 1U) != 0) result = MultiplyModulo(result, base);
    base = MultiplyModulo(base, base);
    exponent >>= 1;
  }
  return result;
}

constexpr uint32_t kXToThe8 = 0x100;
// x^-1: x * (x^31 + (polynomial - 1) / x) = x^32 + polynomial - 1, which is 1 modulo
// x^32 + polynomial (the polynomial's constant term is 1).
constexpr uint32_t kInverseOfX = 0x80000000U | ((kMpegPolynomial ^ 1U) >> 1);

// x^(8 * bytes) modulo the generator polynomial.
uint32_t PowerOfXForBytes(uint64_t bytes) {
  return PowerModulo(kXToThe8, bytes);
}

// x^(-8 * bytes) modulo the generator polynomial.
uint32_t InversePowerOfXForBytes(uint64_t bytes) {
  static const uint32_t inverse_of_x8 = PowerModulo(kInverseOfX, 8);
  return PowerModulo(inverse_of_x8, bytes);
}

}  // namespace

void CrcGather::AddPiece(uint32_t crc_from_zero, uint64_t end) {
  sum_ ^= MultiplyModulo(crc_from_zero, InversePowerOfXForBytes(end));
}

uint32_t CrcGather::Value(uint64_t end) const {
  if (end <= kDataOffset) return 0xFFFFFFFFU;
  const uint32_t start = MultiplyModulo(0xFFFFFFFFU, InversePowerOfXForBytes(kDataOffset));
  return MultiplyModulo(start ^ sum_, PowerOfXForBytes(end));
}

uint32_t Crc32(uint32_t value, const void* data, std::size_t length) {
  if (length == 0) return value;
  return static_cast<uint32_t>(crc32_z(value, static_cast<const Bytef*>(data), length));
}

uint32_t Crc32Mpeg(const void* data, std::size_t length, uint32_t value) {
  if (length == 0) return value;
  // crc32_ieee inverts its start value and its result.
  return ~crc32_ieee(~value, static_cast<const unsigned char*>(data), length);
}

uint32_t Crc32MpegJoin(uint32_t value, uint32_t crc_of_b, uint64_t length) {
  return MultiplyModulo(value, PowerOfXForBytes(length)) ^ crc_of_b;
}

}  // namespace package
