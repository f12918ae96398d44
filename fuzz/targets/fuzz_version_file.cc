// The board's version file ("PUB:", "NEW:", "INN:", "BUILD:" lines) through the
// path overload of ReadVersionFile, and the date suffix formed from its build date.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "versions/version_file.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::Setup();
  return 0;
}

namespace {

template <std::size_t N>
void FillText(char (&text)[N]) {
  std::memset(text, 'x', N - 1);
  text[N - 1] = '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = fuzzing::ScratchPath("version");
  static const std::string missing = fuzzing::ScratchPath("missing");
  fuzzing::WriteFile(path, data, size);

  versions::DeviceVersions device;
  // Fill every field so that a copy that forgets its terminator shows.
  FillText(device.PubVersion);
  FillText(device.NewPubVersion);
  FillText(device.InnerVersion);
  FillText(device.BuildDate);
  FillText(device.BuildTime);
  const int result = versions::ReadVersionFile(&device, versions::VersionFilePaths{path.c_str(), missing.c_str()});
  if (result != 0) std::abort();  // the file exists
  fuzzing::RequireTerminated(device.PubVersion);
  fuzzing::RequireTerminated(device.NewPubVersion);
  fuzzing::RequireTerminated(device.InnerVersion);
  fuzzing::RequireTerminated(device.BuildDate);
  fuzzing::RequireTerminated(device.BuildTime);

  char suffix[16];
  versions::FormatDateSuffix(device.BuildDate, suffix);
  fuzzing::RequireTerminated(suffix);
  return 0;
}
