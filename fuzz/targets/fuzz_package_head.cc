// The package head against this board: the "$"-separated version-info text and
// the compatible-board list of CheckUpdateValid and CheckBoardCompatible.
//
// Input: the first 1536 bytes of a package (head text 256, compatible list 1280;
// a shorter input is zero-filled), then one flag byte, the board type up to a zero
// byte, and the board's version file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "facts/board_facts.h"
#include "fuzz_support.h"
#include "package/package_layout.h"
#include "platform/services.h"
#include "support/fake_platform.h"
#include "versions/update_validity.h"
#include "versions/version_context.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string version_path = fuzzing::ScratchPath("version");
  static const std::string missing_path = fuzzing::ScratchPath("no-version");
  constexpr std::size_t kFixed = package::kHeadTextSize + package::kCompatListSize;

  std::vector<char> head(package::kHeadTextSize, 0);
  std::vector<char> compat(package::kCompatListSize, 0);
  std::memcpy(head.data(), data, std::min(size, head.size()));
  if (size > head.size()) std::memcpy(compat.data(), data + head.size(), std::min(size - head.size(), compat.size()));

  std::uint8_t flags = size > kFixed ? data[kFixed] : 0;
  std::string board_type;
  std::size_t at = kFixed + 1;
  while (at < size && data[at] != 0) board_type.push_back(static_cast<char>(data[at++]));
  ++at;
  if (at < size) {
    fuzzing::WriteFile(version_path, data + at, size - at);
  } else {
    fuzzing::WriteFile(version_path, "PUB:V100R001B01\nINN:TKSLV300R006B13\n");
  }

  testing_support::FakeProcesses processes;
  processes.pipe_lines[facts::kBoardTypeCommand] = board_type + "\n";
  platform::ScopedProcesses scoped(&processes);

  const std::uint16_t force = flags & 1U;
  const std::uint16_t check = (flags >> 1) & 1U;
  const std::uint32_t type = (flags & 4U) != 0 ? 0xa3U | 0x40U : static_cast<std::uint32_t>(flags) << 2;
  std::vector<char> compat_copy = compat;
  std::uint32_t crc = 0x12345678U;
  versions::VersionFilePaths paths{version_path.c_str(), missing_path.c_str()};
  versions::CheckUpdateValid(force, check, type, head, compat, &crc, paths);
  versions::NeedModelCopy();

  const versions::VersionContext& context = versions::TheVersionContext();
  fuzzing::RequireTerminated(context.LocalPubVersion);
  fuzzing::RequireTerminated(context.LocalInnerVersion);
  fuzzing::RequireTerminated(context.ImagePubVersion);
  fuzzing::RequireTerminated(context.EncryptionMarker);
  fuzzing::RequireTerminated(context.KeyFactorText);

  versions::CheckBoardCompatible(compat_copy, board_type.c_str());
  return 0;
}
