// Option words of the flashcp tool (ReadFlashcpOptions): any words, nothing is
// opened. A refused command line throws ToolFailure with the usage text.
// Input: the words after "flashcp", separated by zero bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "flash/flash_tool_common.h"
#include "flash/flashcp_tool.h"
#include "fuzz_support.h"

namespace {

bool PointsIntoArgs(const char* text, char** argv, int argc) {
  if (text == nullptr) return true;
  for (int i = 0; i < argc; ++i) {
    if (text == argv[i]) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words = fuzzing::SplitWords(data, size);
  if (words.size() > 32) return -1;
  words.insert(words.begin(), "flashcp");
  fuzzing::ArgVector args(words);
  try {
    const flash::FlashcpOptions options = flash::ReadFlashcpOptions(args.argc(), args.argv());
    if (!PointsIntoArgs(options.file, args.argv(), args.argc()) ||
        !PointsIntoArgs(options.device, args.argv(), args.argc())) {
      std::abort();
    }
    if (options.device != nullptr && options.file == nullptr) std::abort();
  } catch (const flash::ToolFailure& failure) {
    if (failure.status.code() != flash::kToolFailureStatus || failure.status.words().empty()) std::abort();
  }
  return 0;
}
