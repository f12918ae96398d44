// Option words of the aes_decrypt tool (DecodeAesDecryptParameters): any words,
// nothing is opened. Input: the words after "aes_decrypt", separated by zero bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "package/aes_decrypt_tool.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words = fuzzing::SplitWords(data, size);
  if (words.size() > 32) return -1;
  words.insert(words.begin(), "aes_decrypt");
  fuzzing::ArgVector args(words);
  package::AesDecryptParameters parameters;
  if (package::DecodeAesDecryptParameters(args.argc(), args.argv(), &parameters)) {
    // A path is never cut, and the numbers stay file offsets.
    if (parameters.file.size() > package::kAesDecryptPathMax) std::abort();
    if (parameters.key_file.size() > package::kAesDecryptPathMax) std::abort();
    if (parameters.have_key_file == false && !parameters.key_file.empty()) std::abort();
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    if (parameters.offset > kMax || parameters.length > kMax || parameters.key_offset > kMax ||
        parameters.interval > std::numeric_limits<std::uint32_t>::max()) {
      std::abort();
    }
  }
  return 0;
}
