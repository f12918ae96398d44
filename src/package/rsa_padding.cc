#include "package/rsa_padding.h"

#include <cstddef>

namespace package {
namespace {

constexpr std::size_t kMinPaddingBytes = 8;
// 00 01, the padding and the 00 that ends it.
constexpr std::size_t kMinBlockBytes = 3 + kMinPaddingBytes;

}  // namespace

bool RemoveType1Padding(std::span<const uint8_t> block, std::vector<uint8_t>* message) {
  if (block.size() < kMinBlockBytes || block[0] != 0x00 || block[1] != 0x01) return false;
  std::size_t at = 2;
  while (at < block.size() && block[at] == 0xFF) ++at;
  if (at == block.size() || block[at] != 0x00 || at - 2 < kMinPaddingBytes) return false;
  message->assign(block.begin() + static_cast<std::ptrdiff_t>(at + 1), block.end());
  return true;
}

}  // namespace package
