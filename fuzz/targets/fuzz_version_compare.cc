// Public version codes: ParseVersion of both texts and CompareVersions in both
// directions. Input: the image version, a zero byte, the board version.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "versions/version_compare.h"

namespace {

void Parse(const std::string& text) {
  versions::VersionParts parts;
  versions::ParseVersion(text.c_str(), &parts);
  fuzzing::RequireTerminated(parts.Type);
  fuzzing::RequireTerminated(parts.Value);
  fuzzing::RequireTerminated(parts.LNumber);
  if (parts.LcKind != versions::kNoLcSegment && parts.LcKind != versions::kLSegment &&
      parts.LcKind != versions::kCSegment) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* begin = reinterpret_cast<const char*>(data);
  const void* zero = std::memchr(data, 0, size);
  const std::size_t split =
      zero != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - data) : size;
  const std::string image(begin, split);
  const std::string board = split < size ? std::string(begin + split + 1, size - split - 1) : std::string();
  // The board text stops at its own first zero byte, as a C text does.
  const std::string board_text(board.c_str());

  Parse(image);
  Parse(board_text);
  const int forward = versions::CompareVersions(image.c_str(), board_text.c_str());
  const int backward = versions::CompareVersions(board_text.c_str(), image.c_str());
  if (forward < -1 || forward > 1 || backward < -1 || backward > 1) std::abort();
  versions::CompareVersions(image.c_str(), nullptr);
  versions::CompareVersions(nullptr, image.c_str());
  return 0;
}
