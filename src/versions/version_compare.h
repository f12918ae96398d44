#pragma once
// Public version codes and the newer-than decision between an image and a board.
//
// A public version is a kind letter, a base type and value (short form: type at
// positions 1-2, value at 3-4; long form: type at 1-3, value at 4-5), then the
// optional segments "P" + 2 characters, "L" + 2 characters and "C" + 5
// characters, in that order; anything after a C segment is ignored.

#include <cstddef>

namespace versions {

// L/C kinds.
inline constexpr int kNoLcSegment = 0;
inline constexpr int kLSegment = 1;  // an L segment, with or without a C segment
inline constexpr int kCSegment = 2;  // a C segment without an L segment

inline constexpr std::size_t kShortTypeLength = 5;
inline constexpr std::size_t kLongTypeLength = 6;
inline constexpr std::size_t kValueLength = 9;

// One parsed version. Type and Value keep their fixed lengths and start filled
// with "0"; a position that the version supplies past its end holds an end of text.
struct VersionParts {
  char Type[kLongTypeLength + 1] = {};  // 5 characters (short form) or 6 (long form)
  char Value[kValueLength + 1] = {};    // kind digit, base value, P, L, C value
  int LcKind = kNoLcSegment;
  char LNumber[3] = {};  // empty without an L segment
  int LongForm = 0;
};

// Fills parts from version; false when the version is not a valid code.
bool ParseVersion(const char* version, VersionParts* parts);

// 1 when the image is newer than the board (or either version ends in "T"), 0
// when both are equal or one is invalid, -1 when the image is older, of another
// type, barred by the L70 limit, or either text is absent.
int CompareVersions(const char* image_version, const char* board_version);

}  // namespace versions
