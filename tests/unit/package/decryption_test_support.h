#pragma once
// Files, key-factor files and the per-byte reference walk for the decryption tests.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "package/record_cipher.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

namespace decryption_test {

using Bytes = std::vector<uint8_t>;

// Scratch directories, random contents and whole-file bytes from the shared test support.
using TempDir = testing_support::ScratchDir;
using testing_support::RandomBytes;
inline constexpr auto& WriteBytes = testing_support::WriteFileBytes;
inline constexpr auto& ReadBytes = testing_support::ReadFileBytes;

// The walk of the tool as written down: every sampled byte read and written on its
// own. The generator of each record starts at the seed; cell c's byte lies at
// u + v * c + (c == 0 ? 0 : s_c mod v). A walk that finds no byte at all (the file
// ended inside the range) stops; the plain walk would stay in place there.
inline void ReferenceSampledWalk(int fd, uint64_t offset, uint64_t length, uint32_t v, package::RecordKey key,
                                 package::CipherDirection direction) {
  package::BlockCipher cipher(direction);
  const uint64_t end = offset + length;
  uint64_t u = offset;
  while (u < end) {
    uint8_t sample[16];
    uint64_t where[16];
    std::size_t n = 0;
    uint8_t state = package::kSamplingSeed;
    for (std::size_t c = 0; c < 16; ++c) {
      if (c > 0)
        state =
            static_cast<uint8_t>((state << package::kSamplingRotation) | (state >> (8 - package::kSamplingRotation)));
      uint64_t at = u + v * c + (c == 0 ? 0 : state % v);
      if (::pread(fd, &sample[n], 1, static_cast<off_t>(at)) != 1) break;
      where[n++] = at;
      if (v * (c + 1) >= end - u) break;
    }
    if (n == 0) break;
    if (n == 16) {
      package::StepKey(key);
      cipher.Apply(key, sample);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (::pwrite(fd, &sample[i], 1, static_cast<off_t>(where[i])) != 1) return;
    }
    u += v * n;
  }
}

// A key-factor file with one block at `at` (the rest zero).
inline void WriteKeyFactorFile(const std::string& path, const package::KeyFactorBlock& block, std::size_t at) {
  Bytes bytes(at + block.size(), 0);
  std::copy(block.begin(), block.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  WriteBytes(path, bytes);
}

}  // namespace decryption_test
