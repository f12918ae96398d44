#pragma once
// Whether a package may be installed on this board: versions, compatible boards,
// refused inner-version pairs and the public version comparison.

#include <cstdint>
#include <span>

#include "frame/result_code.h"
#include "versions/version_context.h"
#include "versions/version_file.h"

namespace versions {

// Limits of the fields of the head's version-info text ("$"-separated).
inline constexpr std::size_t kInnerVersionLimit = 128;
inline constexpr std::size_t kAuxTextLimit = 32;
inline constexpr std::size_t kPubVersionLimit = 128;
inline constexpr std::size_t kPackageCrcDigits = 10;
inline constexpr std::size_t kKeyTextLimit = 128;
inline constexpr std::size_t kEncryptionMarkerLimit = 16;
inline constexpr std::size_t kKeyFactorLimit = 64;

// Compatible-board list: each entry counts with its first 19 characters; at
// most 64 entries are examined.
inline constexpr std::size_t kCompatEntryLength = 19;
inline constexpr int kCompatMaxEntries = 64;

// The fields of the version-info text, each cut to its limit.
struct HeadFields {
  char InnerVersion[kInnerVersionLimit + 1] = {};
  char AuxText[kAuxTextLimit + 1] = {};
  char PubVersion[kPubVersionLimit + 1] = {};
  char PackageCrc[kPackageCrcDigits + 1] = {};
  char KeyText[kKeyTextLimit + 1] = {};
  char EncryptionMarker[kEncryptionMarkerLimit + 1] = {};
  bool has_crc = false;
};

// Splits the version-info text in place at every "$" (it ends at its first zero
// byte or at the end of the span) and keeps fields 0 to 5, each cut to its limit;
// has_crc tells whether a field 3 is there.
HeadFields SplitHeadText(std::span<char> text);

// Checks the package head against this board. head_text is the version-info
// text (256 bytes of the head) and compat_list the compatible-board list (1280
// bytes); each ends at its first zero byte or at the end of its span and is split
// in place at every "$". *expected_crc receives the package CRC of the head when
// the head carries one and keeps the caller's value otherwise. Fills the run's
// VersionContext.
int CheckUpdateValid(uint16_t force_flag, uint16_t check_flag, uint32_t update_type, std::span<char> head_text,
                     std::span<char> compat_list, uint32_t* expected_crc);
// The same with the version file read from other paths.
int CheckUpdateValid(uint16_t force_flag, uint16_t check_flag, uint32_t update_type, std::span<char> head_text,
                     std::span<char> compat_list, uint32_t* expected_crc, const VersionFilePaths& paths);

// 0 when board_type is in the list ("$"-separated, ending at its first zero byte
// or the end of the span; split in place as far as it is examined), -1 otherwise.
int CheckBoardCompatible(std::span<char> compat_list, const char* board_type);

// 1 when this update crosses the model-file threshold on the boards that need the
// model files copied to the disk, 0 otherwise. Reads TheVersionContext().
int NeedModelCopy();

}  // namespace versions
