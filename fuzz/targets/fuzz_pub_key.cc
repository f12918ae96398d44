// The public key file "/.pub_key" (modulus line, exponent line, hexadecimal) and
// the signature block, through DecryptDigSig with its key path in the scratch
// folder. Input: the 512-byte signature block (zero-filled when shorter), then the
// key file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "package/integrity.h"
#include "package/package_layout.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string key_path = fuzzing::ScratchPath("pub_key");
  unsigned char block[package::kDigSigSize] = {};
  const std::size_t block_bytes = size < sizeof block ? size : sizeof block;
  std::memcpy(block, data, block_bytes);
  fuzzing::WriteFile(key_path, data + block_bytes, size - block_bytes);

  unsigned char digest[package::kSignedDigestBufferSize];
  std::memset(digest, 0xA5, sizeof digest);
  const int result = package::DecryptDigSig(block, digest, key_path.c_str());
  if (result == 0 && digest[package::kDigestSize] != 0) std::abort();
  if (result != 0 && result != -1) std::abort();
  return 0;
}
