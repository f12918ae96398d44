// The aes_decrypt tool on a package file and a key-factor file of the fuzzer's
// making: offsets, lengths, sampling intervals and key offsets of any value and in
// any option order, on files of any size. The two file options always name files
// in the scratch folder; the other four values are the fuzzer's words.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "package/aes_decrypt_tool.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::Setup();
  return 0;
}

namespace {

// A number near the file's size most of the time, any word otherwise.
std::string ValueWord(FuzzedDataProvider& input, std::uint64_t scale) {
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return std::to_string(input.ConsumeIntegralInRange<std::uint64_t>(0, scale));
    case 1:
      return std::to_string(input.ConsumeIntegralInRange<std::uint64_t>(0, 64) * 16);
    case 2:
      return std::to_string(input.ConsumeIntegral<std::uint64_t>());
    default:
      return input.ConsumeRandomLengthString(24);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string package_path = fuzzing::ScratchPath("Program.bin");
  static const std::string key_path = fuzzing::ScratchPath("update_keyfac");
  FuzzedDataProvider input(data, size);

  std::array<std::pair<std::string, std::string>, 6> options = {{
      {"-f", package_path},
      {"-K", key_path},
      {"-s", ValueWord(input, 2 * size + 64)},
      {"-L", ValueWord(input, 2 * size + 64)},
      {"-S", ValueWord(input, 4096)},
      {"-p", ValueWord(input, 256)},
  }};
  // Any order of the six options.
  for (std::size_t i = options.size() - 1; i > 0; --i) {
    std::swap(options[i], options[input.ConsumeIntegralInRange<std::size_t>(0, i)]);
  }
  const std::vector<std::uint8_t> key = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<int>(0, 192));
  const std::vector<std::uint8_t> package = input.ConsumeRemainingBytes<std::uint8_t>();
  fuzzing::WriteFile(key_path, key.data(), key.size());
  fuzzing::WriteFile(package_path, package.data(), package.size());

  std::vector<std::string> words = {"aes_decrypt"};
  for (const auto& [name, value] : options) {
    words.push_back(name);
    words.push_back(value);
  }
  fuzzing::ArgVector args(words);
  const int result = package::AesDecryptTool(args.argc(), args.argv());
  return result == 0 || result == -1 ? 0 : (std::abort(), 0);
}
