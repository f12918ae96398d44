// The flashcp tool on a simulated MTD chip (a regular file in the scratch folder
// answered by the fake driver): file offset, length and flash offset of any value
// and in any order, chips of several geometries with bad blocks and failing
// erases, image files of any size. A copy that reports success must have put the
// file's bytes on the chip.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "flash/flashcp_tool.h"
#include "fuzz_support.h"
#include "platform/services.h"
#include "support/fake_mtd.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::Setup();
  return 0;
}

namespace {

std::string ValueWord(FuzzedDataProvider& input, std::uint32_t scale) {
  char text[32];
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      std::snprintf(text, sizeof text, "%u", input.ConsumeIntegralInRange<std::uint32_t>(0, scale));
      return text;
    case 1:
      std::snprintf(text, sizeof text, "0x%x", input.ConsumeIntegralInRange<std::uint32_t>(0, scale));
      return text;
    case 2:
      std::snprintf(text, sizeof text, "%u", input.ConsumeIntegral<std::uint32_t>());
      return text;
    default:
      return input.ConsumeRandomLengthString(16);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string image_path = fuzzing::ScratchPath("image.bin");
  static const std::string device_path = fuzzing::ScratchPath("mtd5");
  FuzzedDataProvider input(data, size);

  testing_support::FakeChip chip;
  static constexpr std::array<std::uint32_t, 3> kEraseSizes = {0x400, 0x1000, 0x4000};
  chip.erase_size = kEraseSizes[input.ConsumeIntegralInRange<std::size_t>(0, kEraseSizes.size() - 1)];
  const std::uint32_t blocks = input.ConsumeIntegralInRange<std::uint32_t>(1, 8);
  chip.size = blocks * chip.erase_size;
  const std::uint8_t bad = input.ConsumeIntegral<std::uint8_t>();
  for (std::uint32_t b = 0; b < blocks; ++b) {
    if ((bad >> b) & 1U) chip.bad_blocks.insert(b * chip.erase_size);
  }
  if (input.ConsumeBool()) chip.failing_erases.insert(input.ConsumeIntegralInRange<int>(1, 8));
  chip.answers_info = input.ConsumeIntegralInRange<int>(0, 15) != 0;

  std::array<std::pair<std::string, std::string>, 3> options = {{
      {"-g", ValueWord(input, 2 * static_cast<std::uint32_t>(size) + 64)},
      {"-l", ValueWord(input, chip.size + 64)},
      {"-o", ValueWord(input, chip.size + 64)},
  }};
  for (std::size_t i = options.size() - 1; i > 0; --i) {
    std::swap(options[i], options[input.ConsumeIntegralInRange<std::size_t>(0, i)]);
  }
  const std::vector<std::uint8_t> image = input.ConsumeRemainingBytes<std::uint8_t>();
  fuzzing::WriteFile(image_path, image.data(), image.size());
  std::remove(device_path.c_str());

  testing_support::FakeMtd mtd;
  mtd.Attach(device_path, chip);
  platform::ScopedDevices scoped(&mtd);

  std::vector<std::string> words = {"flashcp"};
  for (const auto& [name, value] : options) {
    words.push_back(name);
    words.push_back(value);
  }
  words.push_back(image_path);
  words.push_back(device_path);
  fuzzing::ArgVector args(words);
  if (std::getenv("FUZZ_VERBOSE") != nullptr) {
    std::fprintf(stderr, "chip: %u bytes, erase %u, image %zu bytes:", chip.size, chip.erase_size, image.size());
    for (const std::string& word : words) std::fprintf(stderr, " [%s]", word.c_str());
    std::fprintf(stderr, "\n");
  }
  const int result = flash::FlashcpTool(args.argc(), args.argv());
  if (result != 0 && result != 1) std::abort();
  if (result == 0) {
    // The copy was verified: the chip holds the file's range at the flash offset.
    const flash::FlashcpOptions parsed = flash::ReadFlashcpOptions(args.argc(), args.argv());
    const std::uint32_t length =
        parsed.file_length != 0 ? parsed.file_length : static_cast<std::uint32_t>(image.size());
    const std::vector<std::uint8_t> contents = fuzzing::ReadFile(device_path);
    if (length == 0) return 0;  // nothing to copy, nothing to check
    if (static_cast<std::uint64_t>(parsed.file_offset) + length > image.size() ||
        static_cast<std::uint64_t>(parsed.flash_offset) + length > contents.size() ||
        std::memcmp(image.data() + parsed.file_offset, contents.data() + parsed.flash_offset, length) != 0) {
      std::abort();
    }
  }
  return 0;
}
