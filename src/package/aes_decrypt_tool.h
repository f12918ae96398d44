#pragma once
// The aes_decrypt tool: decrypts one byte range of a package file in place.
//
//   aes_decrypt -f FILE -s OFFSET -L LENGTH -S INTERVAL -K KEYFILE -p KEYOFFSET
//
// exactly these six options, each with its value, in any order. LENGTH 0 means up
// to the end of the file; INTERVAL 0 means no sampling (whole 16-byte blocks). The
// 64-byte key-factor block of the range lies at KEYOFFSET in KEYFILE. Messages go
// to standard output only.

namespace package {

// Longest FILE and KEYFILE path the tool takes; a longer one is refused.
inline constexpr unsigned kAesDecryptPathMax = 254;
inline constexpr int kAesDecryptWordCount = 13;

// 0 when the range was processed, -1 otherwise.
int AesDecryptTool(int argc, char* argv[]);

}  // namespace package
