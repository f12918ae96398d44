// The device capability file (XML) read by ReadLanguageSettings, and the
// configuration-info file that ApplyLanguageSettings writes from it (the loader
// command is answered by a fake).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "customisation/language_settings.h"
#include "fuzz_support.h"
#include "platform/services.h"
#include "support/fake_platform.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string devcap = fuzzing::ScratchPath("devcap.xml");
  static const std::string cfginfo = fuzzing::ScratchPath("cfginfo.txt");
  fuzzing::WriteFile(devcap, data, size);
  customisation::LanguagePaths paths;
  paths.devcap_file = devcap;
  paths.cfginfo_file = cfginfo;

  customisation::LanguageSettings settings;
  const int result = customisation::ReadLanguageSettings(&settings, paths);
  if (result == 0) {
    if (!customisation::LanguageSupported(settings.support_mask, settings.default_code)) std::abort();
    if (customisation::LanguageName(settings.default_code) == nullptr) std::abort();
  } else if (result != -1) {
    std::abort();
  }

  testing_support::FakeProcesses processes;
  platform::ScopedProcesses scoped(&processes);
  const int applied = customisation::ApplyLanguageSettings(paths);
  // Nothing is loaded from a capability file that does not read.
  if (applied == 0 && result != 0) std::abort();
  return 0;
}
