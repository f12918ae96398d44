#include "versions/update_validity.h"

#include <cstring>

#include "facts/board_facts.h"
#include "frame/log.h"
#include "frame/update_types.h"
#include "versions/version_compare.h"

namespace versions {
namespace {

// Characters of an inner version that identify a build.
constexpr std::size_t kInnerBuildLength = 15;

struct RefusedPair {
  const char* first;
  const char* second;
};
// Inner versions that must not replace each other, in either order.
constexpr RefusedPair kRefusedPairs[] = {
    {"MKSLV500R002B01", "MKSLV500R002B70"},
    {"MKSLV500R006B01", "MKSLV500R006B70"},
    {"TKSLV300R006B13", "TKSLV300R006B70"},
};

// Builds whose boards need the model files copied, and the public version
// (positions 3-4, then 6-7) above which an update needs the copy.
constexpr const char* kModelCopyBuilds[] = {"TKSLV300R003B03", "RKSLV300R001B11"};
// Compared as two-character text, which matches numeric order as long as both sides have two
// digits.
constexpr const char* kModelThresholdBase = "29";
constexpr const char* kModelThresholdPatch = "30";

// Length of the text in span: up to its first zero byte or its end.
std::size_t TextLength(std::span<const char> text) {
  // A text that fills its span has no zero byte, so strlen could read past the end.
  const void* zero = std::memchr(text.data(), '\0', text.size());
  return zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - text.data()) : text.size();
}

// Copies at most N - 1 characters of a field that ends at length.
template <std::size_t N>
void CopyField(char (&destination)[N], const char* field, std::size_t length) {
  // Clearing the whole array first leaves a terminator behind the copied characters, even if the
  // field is cut. The source needs no terminator of its own.
  std::memset(destination, 0, N);
  std::memcpy(destination, field, length < N - 1 ? length : N - 1);
}

// The decimal CRC text of the head as an unsigned 32-bit value.
uint32_t ParseCrc(const char* digits) {
  uint32_t value = 0;
  // Stops at the first character that is no digit: "12a" gives 12 and an empty text 0. Values
  // beyond 32 bits wrap around.
  for (const char* c = digits; *c >= '0' && *c <= '9'; ++c) value = value * 10U + static_cast<uint32_t>(*c - '0');
  return value;
}

bool IsRefusedPair(const char* image_inner, const char* local_inner) {
  for (const RefusedPair& pair : kRefusedPairs) {
    // Just the first 15 characters count, so versions that differ behind them still match a pair.
    bool forward = std::strncmp(image_inner, pair.first, kInnerBuildLength) == 0 &&
                   std::strncmp(local_inner, pair.second, kInnerBuildLength) == 0;
    bool backward = std::strncmp(image_inner, pair.second, kInnerBuildLength) == 0 &&
                    std::strncmp(local_inner, pair.first, kInnerBuildLength) == 0;
    if (forward || backward) return true;
  }
  return false;
}

// Two characters of a version from position, compared as text with limit; the
// positions past the end of the version read as end of text.
int ComparePair(const char* version, std::size_t position, const char* limit) {
  // The length is checked first because the version may be shorter than the position. Missing
  // characters stay zero and sort below digits. For "V1.28.30", position 3 gives "28", which is
  // below "29".
  std::size_t length = std::strlen(version);
  char pair[3] = {};
  if (position < length) pair[0] = version[position];
  if (position + 1 < length) pair[1] = version[position + 1];
  return std::strncmp(pair, limit, 2);
}

template <std::size_t N>
void CopyText(char (&destination)[N], const char* text) {
  CopyField(destination, text, std::strlen(text));
}

}  // namespace

// Splits text in place at every "$" and keeps fields 0 to 5.
HeadFields SplitHeadText(std::span<char> text) {
  HeadFields fields;
  std::size_t length = TextLength(text);
  std::size_t start = 0;
  // The test includes start == length so that an empty last field counts: "a$" gives "a" and an
  // empty field. For the same reason "a$b$c$" sets has_crc, with an empty CRC text.
  for (int index = 0; start <= length; ++index) {
    std::size_t end = start;
    while (end < length && text[end] != '$') ++end;
    // At the end of the text there is no separator to replace, and the position may lie just
    // outside the span.
    if (end < length) text[end] = '\0';
    const char* field = text.data() + start;
    std::size_t field_length = end - start;
    switch (index) {
      case 0:
        CopyField(fields.InnerVersion, field, field_length);
        break;
      case 1:
        CopyField(fields.AuxText, field, field_length);
        break;
      case 2:
        CopyField(fields.PubVersion, field, field_length);
        break;
      case 3:
        CopyField(fields.PackageCrc, field, field_length);
        fields.has_crc = true;
        break;
      case 4:
        CopyField(fields.KeyText, field, field_length);
        break;
      case 5:
        CopyField(fields.EncryptionMarker, field, field_length);
        break;
      default:
        break;  // later fields are ignored, but still split
    }
    start = end + 1;
  }
  return fields;
}

VersionContext& TheVersionContext() {
  // One object for the whole process, without a lock: the latest check overwrites the versions of
  // the one before.
  static VersionContext context;
  return context;
}

int CheckBoardCompatible(std::span<char> compat_list, const char* board_type) {
  std::size_t length = TextLength(compat_list);
  std::size_t start = 0;
  for (int compared = 0; compared < kCompatMaxEntries && start <= length; ++compared) {
    std::size_t end = start;
    while (end < length && compat_list[end] != '$') ++end;
    if (end < length) compat_list[end] = '\0';
    char entry[kCompatEntryLength + 1] = {};
    CopyField(entry, compat_list.data() + start, end - start);
    UPD_LOG(frame::kModuleUpdate, "Get compatible board type: %s, pszBoardType: %s\n",
            frame::ShownText(entry, sizeof entry).c_str(), board_type);
    // An empty entry names no board, not even one whose type reads empty.
    if (entry[0] != '\0' && std::strncmp(board_type, entry, kCompatEntryLength) == 0) {
      UPD_LOG(frame::kModuleUpdate, "Board Compatible\n");
      return 0;
    }
    if (end >= length) break;  // no next entry
    start = end + 1;
  }
  UPD_REPORT_LINE(frame::kModuleUpdate, "Board type is not compatible.");
  return -1;
}

int CheckUpdateValid(uint16_t force_flag, uint16_t check_flag, uint32_t update_type, std::span<char> head_text,
                     std::span<char> compat_list, uint32_t* expected_crc) {
  return CheckUpdateValid(force_flag, check_flag, update_type, head_text, compat_list, expected_crc,
                          VersionFilePaths{});
}

int CheckUpdateValid(uint16_t force_flag, uint16_t check_flag, uint32_t update_type, std::span<char> head_text,
                     std::span<char> compat_list, uint32_t* expected_crc, const VersionFilePaths& paths) {
  VersionContext& context = TheVersionContext();

  DeviceVersions local;
  if (ReadVersionFile(&local, paths) != 0) {
    UPD_LOG(frame::kModuleUpdate, "get Currentversion failed!\n");
    return frame::kResultNotNewer;
  }
  CopyText(context.LocalPubVersion, local.PubVersion);
  CopyText(context.LocalInnerVersion, local.InnerVersion);

  HeadFields image = SplitHeadText(head_text);
  CopyText(context.ImagePubVersion, image.PubVersion);
  CopyText(context.EncryptionMarker, image.EncryptionMarker);
  if (image.has_crc && expected_crc != nullptr) *expected_crc = ParseCrc(image.PackageCrc);

  char board_type[facts::kBoardFactSize];
  facts::ReadBoardType(board_type);
  if (CheckBoardCompatible(compat_list, board_type) != 0) return frame::kResultIncompatibleBoard;

  char joined[kInnerVersionLimit + kPubVersionLimit + kKeyTextLimit + 1] = {};
  std::strcat(joined, image.InnerVersion);
  std::strcat(joined, image.PubVersion);
  std::strcat(joined, image.KeyText);
  CopyText(context.KeyFactorText, joined);

  if (force_flag == 1) return frame::kResultOk;

  if (IsRefusedPair(image.InnerVersion, context.LocalInnerVersion)) {
    UPD_REPORT(frame::kModuleUpdate, "Local version is %s, but New version is %s\n", context.LocalInnerVersion,
               frame::ShownText(image.InnerVersion, sizeof image.InnerVersion).c_str());
    return frame::kResultRefusedPair;
  }

  UPD_LOG(frame::kModuleUpdate,
          "BoardType:%s, \nLocal InnerVersion: %s, \nImage InnerVersion: %s, \nLocal PubVersion: %s, \nImage "
          "PubVersion: %s\n",
          board_type, context.LocalInnerVersion, image.InnerVersion, context.LocalPubVersion, image.PubVersion);

  if ((update_type & frame::kTypeFirstPass) != 0 && check_flag == 0) return frame::kResultOk;

  if (CompareVersions(image.PubVersion, context.LocalPubVersion) == 1) return frame::kResultOk;
  UPD_REPORT_LINE(frame::kModuleUpdate, "Local version bigger than or equal as update version, not need update!");
  return frame::kResultNotNewer;
}

int NeedModelCopy() {
  const VersionContext& context = TheVersionContext();
  bool listed_build = false;
  for (const char* build : kModelCopyBuilds) {
    if (std::strncmp(context.LocalInnerVersion, build, kInnerBuildLength) == 0) listed_build = true;
  }
  if (!listed_build) return 0;

  // The copy is due when the update crosses the threshold 29/30, with a device exactly on it still
  // counting as below. From 29/30 to 29/31 the result is 1; from 29/30 to 29/30, or from 29/31
  // upwards, it is 0.
  int local_base = ComparePair(context.LocalPubVersion, 3, kModelThresholdBase);
  if (local_base > 0) return 0;
  if (local_base == 0 && ComparePair(context.LocalPubVersion, 6, kModelThresholdPatch) > 0) return 0;

  int image_base = ComparePair(context.ImagePubVersion, 3, kModelThresholdBase);
  if (image_base < 0) return 0;
  // The second pair matters just when the first equals the base; an image with a higher first pair
  // is past the threshold whatever follows.
  if (image_base == 0 && ComparePair(context.ImagePubVersion, 6, kModelThresholdPatch) <= 0) return 0;

  UPD_REPORT_LINE(frame::kModuleUpdate, "\nneed to cp Mmodel to 20G");
  return 1;
}

}  // namespace versions
