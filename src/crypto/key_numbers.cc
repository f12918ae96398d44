#include "crypto/key_numbers.h"

#include "crypto/crypto.h"

namespace crypto {

std::span<const uint8_t> WithoutLeadingZeros(std::span<const uint8_t> number) {
  std::size_t zeros = 0;
  while (zeros < number.size() && number[zeros] == 0) ++zeros;
  return number.subspan(zeros);
}

int CompareBigEndian(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  a = WithoutLeadingZeros(a);
  b = WithoutLeadingZeros(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

bool AcceptableKey(std::span<const uint8_t> n, std::span<const uint8_t> e) {
  n = WithoutLeadingZeros(n);
  e = WithoutLeadingZeros(e);
  if (n.empty() || n.size() > kMaxModulusBytes || (n.back() & 1U) == 0) return false;
  if (n.size() == 1 && n[0] == 1) return false;
  return !e.empty() && CompareBigEndian(e, n) < 0;
}

}  // namespace crypto
