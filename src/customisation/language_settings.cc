#include "customisation/language_settings.h"

#include <fcntl.h>
#include <mxml.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include "customisation/custom_loader.h"
#include "frame/log.h"
#include "frame/shell_quote.h"
#include "frame/shell_runner.h"
#include "platform/file_io.h"

namespace customisation {
namespace {

using frame::kModuleComm;
using frame::kModuleUpdate;

constexpr std::size_t kLanguageNameSize = 20;  // at most 19 characters and the end

struct LanguageSlot {
  uint8_t code;
  char name[kLanguageNameSize];
};

// The code table: 128 slots searched from the first; the unused slots hold code 0
// and an empty name, so that code 0 always finds "ZH".
constexpr std::array<LanguageSlot, kLanguageCodes> kLanguageTable = {{
    {0, "ZH"},     {1, "EN"},  {2, "ZH_TW"}, {3, "JA"},  {4, "KO"},  {5, "FR"},   {6, "ES"},
    {7, "RU"},     {8, "DE"},  {9, "FA"},    {10, "PL"}, {11, "ID"}, {12, "TH"},  {13, "PT"},
    {14, "AR"},    {15, "IW"}, {16, "IT"},   {17, "EL"}, {18, "CS"}, {19, "TR"},  {20, "DA"},
    {21, "NO"},    {22, "RO"}, {23, "DU"},   {24, "SK"}, {25, "HU"}, {26, "BUL"}, {27, "CRO"},
    {28, "LV"},    {29, "UK"}, {30, "SER"},  {31, "VN"}, {32, "UZ"}, {33, "KK"},  {34, "ES_MX"},
    {35, "PT_BR"}, {36, "FI"}, {37, "SV"},   {38, "SW"}, {40, "ET"}, {41, "LT"},
}};

constexpr const char* kCustomCfgElement = "ACustomCfg";
constexpr const char* kSupportLanguageAttribute = "SupportLanguage";
constexpr const char* kCurLanguageElement = "CurLanguage";

// mxmlDelete frees a node with all its children, so the attribute and text pointers that
// ReadLanguageSettings takes from the tree are valid only while its XmlTree lives.
struct XmlTreeDeleter {
  void operator()(mxml_node_t* node) const { mxmlDelete(node); }
};
using XmlTree = std::unique_ptr<mxml_node_t, XmlTreeDeleter>;

// An unsigned decimal number as the board's C library reads it into its 32-bit
// unsigned long: leading blanks, an optional sign, the digits up to the first
// other character; too large a value gives the largest one, a minus sign negates.
uint32_t ParseUnsigned(std::string_view text) {
  // For example, " 12,7" gives 12, "-1" gives 4294967295, and text without digits gives 0.
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  uint64_t value = 0;
  bool overflow = false;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + static_cast<uint64_t>(text[at] - '0');
    // Holding value at the 32-bit limit keeps the next multiplication by ten inside 64 bits,
    // however many digits follow. The flag makes an overflowing number with a minus sign give
    // 4294967295 too, not its negation.
    if (value > UINT32_MAX) {
      overflow = true;
      value = UINT32_MAX;
    }
  }
  if (overflow) return UINT32_MAX;
  uint32_t result = static_cast<uint32_t>(value);
  return negative ? static_cast<uint32_t>(0U - result) : result;
}

// Mask words from the attribute: the parts between "," in order, the first four used.
std::array<uint32_t, kMaskWords> ParseMask(std::string_view text) {
  // Words without a part in the text stay 0, and an empty part also reads as 0: "6,,1" gives 6, 0,
  // 1, 0, which marks the codes 1, 2 and 64.
  std::array<uint32_t, kMaskWords> mask{};
  for (unsigned word = 0; word < kMaskWords; ++word) {
    std::size_t stop = text.find(',');
    mask[word] = ParseUnsigned(text.substr(0, stop));
    if (stop == std::string_view::npos) break;
    text.remove_prefix(stop + 1);
  }
  return mask;
}

bool WriteConfigInfo(FILE* file, const LanguageSettings& settings) {
  bool ok = std::fputs("@@\r\n", file) >= 0 && std::fputs("E_CONFIG_VER:1.00\r\n", file) >= 0;
  if (ok && settings.default_code < kLanguageCodes) {
    ok = std::fprintf(file, "DEFAULT_LANGUAGE:%s\r\n", LanguageName(settings.default_code)) >= 0;
  }
  const auto& mask = settings.support_mask;
  // The decimal words of the attribute go out in hexadecimal: 10, 0, 0, 0 is written as "a,0,0,0".
  // A mask of zeros leaves the line out.
  if (ok && (mask[0] != 0 || mask[1] != 0 || mask[2] != 0 || mask[3] != 0)) {
    ok = std::fprintf(file, "SUPPORT_LANGUAGE:%x,%x,%x,%x\r\n", mask[0], mask[1], mask[2], mask[3]) >= 0;
  }
  return ok && std::fputs("$$\r\n", file) >= 0;
}

}  // namespace

const char* LanguageName(unsigned code) {
  for (const LanguageSlot& slot : kLanguageTable) {
    if (slot.code == code) return slot.name;
  }
  // Not named by the table: the empty name of its unused slots.
  return "";
}

bool LanguageSupported(const std::array<uint32_t, kMaskWords>& mask, unsigned code) {
  // The range test comes first because it keeps the index within the four words. Code 35 tests bit
  // 3 of word 1, value 8; kNoLanguage is refused without reading the mask.
  return code < kLanguageCodes && (mask[code / 32] & (1U << (code % 32))) != 0;
}

int ReadLanguageSettings(LanguageSettings* settings, const LanguagePaths& paths) {
  const char* path = paths.devcap_file.c_str();
  if (!platform::PathExists(path)) {
    UPD_REPORT(kModuleComm, "%s inexistence\n", path);
    return -1;
  }
  XmlTree tree;
  {
    platform::UniqueFile file(std::fopen(path, "r"));
    if (!file) {
      UPD_REPORT(kModuleComm, "Failed to open file(%s)\n", path);
      return -1;
    }
    tree.reset(mxmlLoadFile(nullptr, file.get(), MXML_NO_CALLBACK));
  }
  if (!tree) {
    UPD_REPORT_LINE(kModuleComm, "XmlNode is NULL.");
    return -1;
  }

  std::array<uint32_t, kMaskWords> mask{};
  mxml_node_t* custom = mxmlFindElement(tree.get(), tree.get(), kCustomCfgElement, nullptr, nullptr, MXML_DESCEND);
  if (custom == nullptr) {
    UPD_REPORT_LINE(kModuleComm, "A custom node is NULL.");
  } else if (const char* support = mxmlElementGetAttr(custom, kSupportLanguageAttribute); support != nullptr) {
    mask = ParseMask(support);
  }

  // An element without text says no more than a missing one: no current language.
  bool have_default = false;
  unsigned code = kNoLanguage;
  mxml_node_t* current = mxmlFindElement(tree.get(), tree.get(), kCurLanguageElement, nullptr, nullptr, MXML_DESCEND);
  const char* text = current != nullptr ? mxmlGetText(current, nullptr) : nullptr;
  if (text == nullptr) {
    UPD_REPORT_LINE(kModuleComm, "Current language node is NULL.");
  } else {
    code = ParseUnsigned(text) & 0xffU;
    have_default = code != kNoLanguage;
  }

  if (!have_default) {
    if (mask[0] == 0 && mask[1] == 0 && mask[2] == 0 && mask[3] == 0) {
      UPD_REPORT_LINE(kModuleComm, "Default and support language are inexistence.");
      return -1;
    }
    code = kNoLanguage;
  }
  if (!LanguageSupported(mask, code)) {
    UPD_REPORT(kModuleComm, "Default language(%u) is not in support language(%u/%u/%u/%u).\n", code, mask[0], mask[1],
               mask[2], mask[3]);
    return -1;
  }
  settings->support_mask = mask;
  settings->default_code = static_cast<uint8_t>(code);
  return 0;
}

int ApplyLanguageSettings(const LanguagePaths& paths) {
  LanguageSettings settings;
  if (ReadLanguageSettings(&settings, paths) != 0) return -1;
  const auto& mask = settings.support_mask;
  UPD_REPORT(kModuleUpdate, "Get xml language default:%u, support:%u,%u,%u,%u.\n",
             static_cast<unsigned>(settings.default_code), mask[0], mask[1], mask[2], mask[3]);

  const char* path = paths.cfginfo_file.c_str();
  // A fixed name in "/tmp": the file is made afresh, never written through a link
  // planted there.
  platform::UniqueFd created(platform::OpenCreatedFile(path, O_WRONLY, 0600));
  platform::UniqueFile file = platform::StreamOf(&created, "wb");
  if (!file) {
    UPD_REPORT(kModuleUpdate, "Failed to open %s.\n", path);
    return -1;
  }
  bool written = WriteConfigInfo(file.get(), settings);
  // Closing flushes the lines; a file that was not written whole is not loaded.
  if (std::fclose(file.release()) != 0) written = false;
  int result = -1;
  if (!written) {
    UPD_REPORT(kModuleUpdate, "Failed to write %s.\n", path);
  } else {
    result = UPDATE_LoadCfgInfo(paths.cfginfo_file);
    if (result != 0) {
      UPD_REPORT(kModuleUpdate, "Failed to load %s, %ld.\n", path, static_cast<long>(result));
    }
  }
  frame::RunShellCommand("rm -f " + frame::ShellQuote(paths.cfginfo_file));
  return result == 0 ? 0 : -1;
}

}  // namespace customisation
