/*
 * Checks how a version text is split into type and value digits, and how two versions are ranked
 * from those digits. The parsing tables state the digits ParseVersion has to give, and the
 * comparison tables build on the same layout to tell newer, equal and older apart. CompareVersions
 * runs with stdout captured, because its messages are part of the tested behaviour. A text that
 * ParseVersion refuses makes CompareVersions return 0, the same result as for two equal versions.
 */
#include "versions/version_compare.h"

#include <gtest/gtest.h>

#include <string>

namespace versions {
namespace {

// Expected split of one version. The value is a kind digit followed by two digits each for the
// base, P, L and the end of C: B3229P01L02C34567 gives 4 29 01 02 67. Its type is 32 followed by
// 345, the first three C digits.
struct ParseCase {
  const char* version;
  const char* type;
  const char* value;
  // 0 without an L or C segment, 1 with an L segment, 2 with a C segment alone.
  int lc_kind;
  const char* l_number;
  // 1 when five digits follow the letter; the type then takes three of them, so B32001P05 gives
  // type 320000 and base 01.
  int long_form;
};

class ParseVersionTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseVersionTest, FillsTypeValueAndKinds) {
  const ParseCase& c = GetParam();
  VersionParts parts;
  ASSERT_TRUE(ParseVersion(c.version, &parts)) << c.version;
  EXPECT_STREQ(parts.Type, c.type);
  EXPECT_STREQ(parts.Value, c.value);
  EXPECT_EQ(parts.LcKind, c.lc_kind);
  EXPECT_STREQ(parts.LNumber, c.l_number);
  EXPECT_EQ(parts.LongForm, c.long_form);
}

INSTANTIATE_TEST_SUITE_P(WorkedExamples, ParseVersionTest,
                         ::testing::Values(ParseCase{"B3229", "32000", "429000000", 0, "", 0},
                                           ParseCase{"B3229P31", "32000", "429310000", 0, "", 0},
                                           ParseCase{"B3229P30L70", "32000", "429307000", 1, "70", 0},
                                           ParseCase{"B3229C12345", "32123", "429000045", 2, "", 0},
                                           ParseCase{"B32001P05", "320000", "401050000", 0, "", 1},
                                           // An L segment keeps kind 1 when a C segment follows.
                                           ParseCase{"B3229L05C12345", "32123", "429000545", 1, "05", 0},
                                           ParseCase{"B3229P01L02C34567", "32345", "429010267", 1, "02", 0},
                                           // Everything after a complete C segment is ignored.
                                           ParseCase{"B3229C12345ZZ", "32123", "429000045", 2, "", 0},
                                           ParseCase{"B32001C98765", "320987", "401000065", 2, "", 1},
                                           // Kind digits of every letter.
                                           ParseCase{"D3229", "32000", "029000000", 0, "", 0},
                                           ParseCase{"A3229", "32000", "129000000", 0, "", 0},
                                           ParseCase{"T3229", "32000", "229000000", 0, "", 0},
                                           ParseCase{"C3229", "32000", "329000000", 0, "", 0},
                                           ParseCase{"R3229", "32000", "429000000", 0, "", 0},
                                           ParseCase{"E3229", "32000", "529000000", 0, "", 0},
                                           ParseCase{"F3229", "32000", "529000000", 0, "", 0}));

// Covers unknown and lower-case letters, an unknown segment, text left over after the base or a
// segment, repeated segments, L before P, and six digits in the base.
TEST(ParseVersionInvalidTest, RefusesBadForms) {
  for (const char* version : {"X3229", "b3229", "B3229Q01", "", "B32291Q", "B3229P31Q", "B3229L70P01", "B3229P01P02",
                              "B3229L01L02", "B322912"}) {
    VersionParts parts;
    EXPECT_FALSE(ParseVersion(version, &parts)) << version;
  }
  VersionParts parts;
  EXPECT_FALSE(ParseVersion(nullptr, &parts));
}

TEST(ParseVersionShortTextTest, PositionsPastTheEndReadAsEndOfText) {
  VersionParts parts;
  // With only two digits the type is still filled up with zeros, while the value ends after its
  // kind digit.
  ASSERT_TRUE(ParseVersion("B32", &parts));
  EXPECT_EQ(std::string(parts.Type, 5), std::string("32000"));
  EXPECT_EQ(parts.Value[0], '4');
  EXPECT_EQ(parts.Value[1], '\0');  // base value missing
  ASSERT_TRUE(ParseVersion("B3229P3", &parts));
  EXPECT_EQ(parts.Value[3], '3');
  EXPECT_EQ(parts.Value[4], '\0');
}

struct CompareCase {
  const char* image;
  const char* board;
  // 1 when the image counts as newer, -1 when it does not, 0 for equal versions and for a version
  // that does not parse.
  int expected;
  const char* console;  // expected console text, or null when not checked
};

class CompareVersionsTest : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareVersionsTest, DecidesNewer) {
  const CompareCase& c = GetParam();
  ::testing::internal::CaptureStdout();
  // The result is kept in a local so that the capture has ended before a failing expectation
  // prints.
  int result = CompareVersions(c.image, c.board);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, c.expected) << c.image << " vs " << c.board;
  if (c.console != nullptr) {
    EXPECT_EQ(out, c.console);
  }
}

// Differing types give -1 whatever the values are, as B3329 against B3229 shows. In the limit rows
// 429310000 is above 429307000, yet a board at L70 or L71 holds back an image that has no L
// segment. A final T on either side gives 1 without output, even for ZZZT.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, CompareVersionsTest,
    ::testing::Values(
        CompareCase{"B3229P31", "B3229P30", 1,
                    "Image version B3229P31 (Type 32000, Value 429310000, L/C 0), Board version B3229P30 (Type 32000, "
                    "Value 429300000, L/C 0)\n"},
        CompareCase{"B3229P30", "B3229P30", 0, nullptr}, CompareCase{"B3229P30", "B3229P31", -1, nullptr},
        CompareCase{"B3229P31", "B3229P30L70", -1,
                    "Image version B3229P31 (Type 32000, Value 429310000, L/C 0), Board version B3229P30L70 (Type "
                    "32000, Value 429307000, L/C 1)\nBoard version limit update L70\n"},
        CompareCase{"B3229P31", "B3229P30L71", -1, nullptr},
        // Below the limit the L number is an ordinary part of the value.
        CompareCase{"B3229P31", "B3229P30L69", 1, nullptr}, CompareCase{"B3229P31L01", "B3229P30L70", 1, nullptr},
        CompareCase{"B3229P31", "B3229P30C12345", 1, nullptr},
        // The board's C segment is left out: equal over the first 7 value digits.
        CompareCase{"B3229P30", "B3229P30C12345", 0, nullptr},
        // An image with its own C segment is compared over the full lengths.
        CompareCase{"B3229P31C12345", "B3229P30C12345", 1, nullptr},
        CompareCase{"B3229P31C54345", "B3229P30C12345", -1, nullptr}, CompareCase{"B3329", "B3229", -1, nullptr},
        CompareCase{"B3229", "C3299P99", 1, nullptr},  // kind outranks numbers
        CompareCase{"C3299P99", "B3229", -1, nullptr}, CompareCase{"B32001P06", "B32001P05", 1, nullptr},
        CompareCase{"B3229T", "B3229P99", 1, ""}, CompareCase{"B3229", "ZZZT", 1, ""},
        CompareCase{"X3229", "B3229", 0, "Invalid img version X3229\n"},
        CompareCase{"B3229", "B3229Q01", 0, "Invalid board version B3229Q01\n"},
        CompareCase{"", "B3229", 0, "Invalid img version \n"}, CompareCase{"B3229C12345ZZ", "B3229C12344", 1, nullptr},
        CompareCase{nullptr, "B3229", -1, ""}, CompareCase{"B3229", nullptr, -1, ""}));

}  // namespace
}  // namespace versions
