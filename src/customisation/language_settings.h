#pragma once
// The device's language settings, carried over into its configuration store while
// a package is applied: the current and the supported languages are read from the
// device capability file and loaded as a small configuration-info file.

#include <array>
#include <cstdint>
#include <string>

namespace customisation {

struct LanguagePaths {
  std::string devcap_file = "/var/devcap/devcap.xml";
  std::string cfginfo_file = "/tmp/cfginfo.txt";
};

// Number of language codes; code n is bit n % 32 of mask word n / 32.
inline constexpr unsigned kLanguageCodes = 128;
inline constexpr unsigned kMaskWords = 4;
// The current-language value that means "no current language".
inline constexpr unsigned kNoLanguage = 255;

struct LanguageSettings {
  std::array<uint32_t, kMaskWords> support_mask{};
  uint8_t default_code = 0;
};

// Fills settings from the capability file. 0 when the device has a current
// language that is in its supported set, -1 otherwise (reported).
int ReadLanguageSettings(LanguageSettings* settings, const LanguagePaths& paths = {});

// Reads the settings, writes the configuration-info file, loads it with
// loadtools and removes it. 0 when it was loaded; -1 when nothing was loaded
// (reported). The package application goes on either way.
int ApplyLanguageSettings(const LanguagePaths& paths = {});

// The name of a language code from the code table. Codes the table does not name
// (39 and 42 to 127, and every code from 128) give the empty name of the table's
// unused slots, so "DEFAULT_LANGUAGE:" is then written without a name and the
// configuration store keeps the supported set without being told a default name.
const char* LanguageName(unsigned code);

// True when the code is below 128 and its bit is set in the mask.
bool LanguageSupported(const std::array<uint32_t, kMaskWords>& mask, unsigned code);

}  // namespace customisation
