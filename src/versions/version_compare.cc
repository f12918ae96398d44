#include "versions/version_compare.h"

#include <cstring>

#include "frame/log.h"

namespace versions {
namespace {

// Reads a version by position; positions past its end read as end of text.
class VersionText {
 public:
  // Keeps the pointer and not a copy, so the text must outlive this object.
  explicit VersionText(const char* text) : text_(text), length_(std::strlen(text)) {}
  char At(std::size_t position) const { return position < length_ ? text_[position] : '\0'; }
  // Copies count characters from position into destination.
  void CopyTo(char* destination, std::size_t position, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) destination[i] = At(position + i);
  }
  std::size_t length() const { return length_; }

 private:
  const char* text_;
  std::size_t length_;
};

// The digit that ranks a kind letter, or '\0' for a letter that is not a kind.
char KindDigit(char letter) {
  // The digits order the kinds D, A, T, C, then B and R together, then E and F together; letters
  // that share a digit rank as equal.
  switch (letter) {
    case 'D':
      return '0';
    case 'A':
      return '1';
    case 'T':
      return '2';
    case 'C':
      return '3';
    case 'B':
    case 'R':
      return '4';
    case 'E':
    case 'F':
      return '5';
    default:
      return '\0';
  }
}

bool IsSegmentStart(char c) {
  // The end of the text counts as a start, so a code without segments, such as "B3229", is
  // accepted.
  return c == '\0' || c == 'C' || c == 'L' || c == 'P';
}

// Value positions of the segments.
constexpr std::size_t kValueBase = 1;
constexpr std::size_t kValuePatch = 3;
constexpr std::size_t kValueL = 5;
constexpr std::size_t kValueC = 7;

// Comparison lengths when a board's C segment is left out.
constexpr std::size_t kShortBaseTypeLength = 2;
constexpr std::size_t kLongBaseTypeLength = 3;
constexpr std::size_t kValueWithoutC = 7;

// Boards at or above this L number accept only images with an L segment.
constexpr const char* kLimitLNumber = "70";

}  // namespace

bool ParseVersion(const char* version, VersionParts* parts) {
  *parts = VersionParts{};
  // The fill makes an absent segment equal to one of zeros: "B3229" and "B3229P00" both give Value
  // "429000000".
  std::memset(parts->Type, '0', kLongTypeLength);
  std::memset(parts->Value, '0', kValueLength);
  if (version == nullptr) return false;
  VersionText text(version);

  char kind = KindDigit(text.At(0));
  if (kind == '\0') return false;

  std::size_t type_length = 0;  // base type characters
  std::size_t position = 0;     // first segment
  // The first segment's position tells the forms apart: "B3229P31" has its P at 5 (type "32",
  // value "29"), "B32291P31" at 6 (type "322", value "91").
  if (IsSegmentStart(text.At(5))) {
    type_length = 2;
    position = 5;
  } else if (IsSegmentStart(text.At(6))) {
    type_length = 3;
    position = 6;
    parts->LongForm = 1;
  } else {
    return false;
  }
  const std::size_t full_type = parts->LongForm ? kLongTypeLength : kShortTypeLength;
  // Ends Type after 5 characters in the short form, dropping the sixth "0" of the fill.
  parts->Type[full_type] = '\0';
  text.CopyTo(parts->Type, 1, type_length);
  // The kind digit leads Value and so outweighs every other part of it in the comparison.
  parts->Value[0] = kind;
  text.CopyTo(parts->Value + kValueBase, 1 + type_length, 2);

  if (text.At(position) == 'P') {
    text.CopyTo(parts->Value + kValuePatch, position + 1, 2);
    // A segment is its letter plus two characters. What follows must be the end or a later
    // segment, which enforces the order P, L, C.
    position += 3;
    char next = text.At(position);
    if (next != '\0' && next != 'L' && next != 'C') return false;
  }
  if (text.At(position) == 'L') {
    text.CopyTo(parts->Value + kValueL, position + 1, 2);
    text.CopyTo(parts->LNumber, position + 1, 2);
    parts->LcKind = kLSegment;
    position += 3;
    char next = text.At(position);
    if (next != '\0' && next != 'C') return false;
  }
  if (text.At(position) == 'C') {
    // The C segment is split: its first three characters end Type and must match, its last two end
    // Value and are ranked. "B3229C12345" gives Type "32123" and Value "429000045".
    text.CopyTo(parts->Type + full_type - 3, position + 1, 3);
    text.CopyTo(parts->Value + kValueC, position + 4, 2);
    if (parts->LcKind == kNoLcSegment) parts->LcKind = kCSegment;
    return true;  // anything after the C segment is not examined
  }
  return text.At(position) == '\0';
}

int CompareVersions(const char* image_version, const char* board_version) {
  if (image_version == nullptr || board_version == nullptr) return -1;
  std::size_t image_length = std::strlen(image_version);
  std::size_t board_length = std::strlen(board_version);
  if ((image_length > 0 && image_version[image_length - 1] == 'T') ||
      (board_length > 0 && board_version[board_length - 1] == 'T')) {
    return 1;
  }

  VersionParts image;
  if (!ParseVersion(image_version, &image)) {
    UPD_REPORT(frame::kModuleVersion, "Invalid img version %s\n", frame::ShownText(image_version, SIZE_MAX).c_str());
    return 0;
  }
  VersionParts board;
  if (!ParseVersion(board_version, &board)) {
    UPD_REPORT(frame::kModuleVersion, "Invalid board version %s\n", board_version);
    return 0;
  }
  UPD_REPORT(frame::kModuleVersion,
             "Image version %s (Type %s, Value %s, L/C %d), Board version %s (Type %s, Value %s, L/C %d)\n",
             frame::ShownText(image_version, SIZE_MAX).c_str(), image.Type, image.Value, image.LcKind, board_version,
             board.Type, board.Value, board.LcKind);

  std::size_t type_length = 0;
  std::size_t value_length = 0;
  if (image.LcKind != kCSegment && board.LcKind == kCSegment) {
    // The board's customer segment is left out of the comparison.
    type_length = board.LongForm ? kLongBaseTypeLength : kShortBaseTypeLength;
    value_length = kValueWithoutC;
  } else {
    if (board.LcKind == kLSegment && image.LcKind == kNoLcSegment &&
        std::strncmp(board.LNumber, kLimitLNumber, 2) >= 0) {
      UPD_REPORT(frame::kModuleVersion, "Board version limit update L%s\n", board.LNumber);
      return -1;
    }
    type_length = board.LongForm ? kLongTypeLength : kShortTypeLength;
    value_length = kValueLength;
  }

  if (std::strncmp(image.Type, board.Type, type_length) != 0) return -1;
  int order = std::strncmp(image.Value, board.Value, value_length);
  if (order > 0) return 1;
  if (order < 0) return -1;
  return 0;
}

}  // namespace versions
