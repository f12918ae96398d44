#pragma once
// Files, key-factor files and the per-byte reference walk for the decryption tests.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "package/record_cipher.h"

namespace decryption_test {

using Bytes = std::vector<uint8_t>;

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/decrypt_test.XXXXXX";
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline Bytes RandomBytes(std::size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(generator());
  return bytes;
}

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
