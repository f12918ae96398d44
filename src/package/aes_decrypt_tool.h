#pragma once
// The aes_decrypt tool: decrypts one byte range of a package file in place.
//
//   aes_decrypt -f FILE -s OFFSET -L LENGTH -S INTERVAL -K KEYFILE -p KEYOFFSET
//
// exactly these six options, each with its value, in any order. LENGTH 0 means up
// to the end of the file; INTERVAL 0 means no sampling (whole 16-byte blocks). The
// 64-byte key-factor block of the range lies at KEYOFFSET in KEYFILE. Messages go
// to standard output only.

#include <cstdint>
#include <string>

namespace package {

// Longest FILE and KEYFILE path the tool takes; a longer one is refused.
inline constexpr unsigned kAesDecryptPathMax = 254;
inline constexpr int kAesDecryptWordCount = 13;

// The option values of one aes_decrypt command line.
struct AesDecryptParameters {
  std::string file;
  std::string key_file;
  bool have_key_file = false;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t interval = 0;
  uint64_t key_offset = 0;
};

// Walks the option words; a word equal to an option name takes the next word as
// its value. Unknown words are passed over. False when a value is unusable. Opens
// nothing.
bool DecodeAesDecryptParameters(int argc, char* argv[], AesDecryptParameters* parameters);

// 0 when the range was processed, -1 otherwise.
int AesDecryptTool(int argc, char* argv[]);

}  // namespace package
