#pragma once
// The two texts of a package head: the version-info text (fields separated by "$")
// and the compatible-board list.

#include <cstdint>
#include <string>
#include <vector>

#include "versions/update_validity.h"

namespace pkgtool {

// Characters a board keeps of each field.
inline constexpr std::size_t kInnerVersionLimit = versions::kInnerVersionLimit;
inline constexpr std::size_t kAuxTextLimit = versions::kAuxTextLimit;
inline constexpr std::size_t kPubVersionLimit = versions::kPubVersionLimit;
inline constexpr std::size_t kPackageCrcLimit = versions::kPackageCrcDigits;
inline constexpr std::size_t kKeyTextLimit = versions::kKeyTextLimit;
inline constexpr std::size_t kMarkerLimit = versions::kEncryptionMarkerLimit;
// Characters of a board type that count, and the entries a board examines.
inline constexpr std::size_t kBoardTypeLimit = versions::kCompatEntryLength;
inline constexpr std::size_t kBoardListLimit = versions::kCompatMaxEntries;

struct HeadFields {
  std::string inner_version;  // field 0
  std::string aux_text;       // field 1
  std::string pub_version;    // field 2
  std::string package_crc;    // field 3, decimal
  std::string key_text;       // field 4
  std::string marker;         // field 5 ("ECI": encrypted components)
};

// Checks the texts a builder writes (the CRC field is filled in later): every
// field within its limit and without "$", and the whole text within the 255
// characters of the head (counting a CRC of 10 digits). "" or the problem.
std::string CheckHeadFields(const HeadFields& fields);
// Checks a compatible-board list: entries within 19 characters, not empty, without
// "$", at most 64, the text within 1279 characters. "" or the problem.
std::string CheckBoardList(const std::vector<std::string>& boards);

// "inner$aux$pub$crc$key$marker$": the six fields, each followed by "$".
std::string ComposeHeadText(const HeadFields& fields, uint32_t package_crc);
std::string ComposeBoardList(const std::vector<std::string>& boards);

// The fields as a board reads them: the text up to the first zero byte or the
// end of the 256 bytes, split at "$", each field cut to its limit.
HeadFields ParseHeadText(const unsigned char* head_text, std::size_t size);
// PackageCrc as a board reads it: the first 10 characters as a decimal number.
uint32_t PackageCrcOf(const HeadFields& fields);
// The board list as a board reads it: entries cut to 19 characters, at most 64.
std::vector<std::string> ParseBoardList(const unsigned char* list, std::size_t size);

}  // namespace pkgtool
