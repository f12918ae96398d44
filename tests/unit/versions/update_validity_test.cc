#include "versions/update_validity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "frame/update_types.h"
#include "support/fake_platform.h"
#include "version_test_support.h"

namespace versions {
namespace {

constexpr std::size_t kHeadTextBytes = 256;
constexpr std::size_t kCompatBytes = 1280;

// The two head buffers as the pipeline holds them: zero-filled, fixed size.
struct Head {
  // Longer text is cut to the buffer size. Text that fills the buffer exactly leaves no zero byte
  // at the end, a case one of the tests below depends on.
  explicit Head(const std::string& head_text, const std::string& compat)
      : text(kHeadTextBytes, '\0'), list(kCompatBytes, '\0') {
    std::memcpy(text.data(), head_text.data(), std::min(head_text.size(), kHeadTextBytes));
    std::memcpy(list.data(), compat.data(), std::min(compat.size(), kCompatBytes));
  }
  std::vector<char> text;
  std::vector<char> list;
};

struct Outcome {
  int result = 0;
  uint32_t crc = 0;
  std::string out;
};

// Unless a test changes it, the board is NVR-BOARD with public version B3229P30 and inner version
// TKSLV300R003B03.
class CheckUpdateValidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TheVersionContext() = VersionContext{};
    processes.pipe_lines["cat /proc/board_type"] = "NVR-BOARD\n";
    files.WritePrimary("PUB:B3229P30\nINN:TKSLV300R003B03\n");
  }

  // Works on the caller's buffers, so a test can inspect how they were split. The starting CRC
  // makes it visible whether the check stored a value or left the old one.
  Outcome Check(Head& head, uint16_t force, uint16_t check, uint32_t type, uint32_t crc_start = 0) {
    Outcome run;
    run.crc = crc_start;
    ::testing::internal::CaptureStdout();
    run.result = CheckUpdateValid(force, check, type, head.text, head.list, &run.crc, files.paths());
    run.out = ::testing::internal::GetCapturedStdout();
    return run;
  }
  // Builds fresh buffers for each call. The check splits its texts in place, so the same Head
  // could not be used again with its fields intact.
  Outcome Check(const std::string& head_text, const std::string& compat, uint16_t force, uint16_t check,
                uint32_t type) {
    Head head(head_text, compat);
    return Check(head, force, check, type);
  }

  testing_support::FakeProcesses processes;
  // Declared after processes because it takes its address; it is also destroyed first, while the
  // fake still exists.
  platform::ScopedProcesses scoped{&processes};
  TempVersionFiles files;
};

// The fields between the "$" signs, counted from 0, are: inner version, one not used by these
// tests, public version, CRC, key text and encryption marker.
constexpr const char* kNewerHead = "TKSLV300R003B04$aux$B3229P31$1234567890$KEYTEXT$ECI$";

TEST_F(CheckUpdateValidTest, AcceptsANewerImageAndFillsTheContext) {
  Head head(kNewerHead, "OTHER$NVR-BOARD$");
  files.OpenLog();
  Outcome run = Check(head, 0, 1, frame::kTypeAll);
  EXPECT_EQ(run.result, frame::kResultOk);
  EXPECT_EQ(run.crc, 1234567890U);
  const VersionContext& context = TheVersionContext();
  EXPECT_STREQ(context.LocalInnerVersion, "TKSLV300R003B03");
  EXPECT_STREQ(context.LocalPubVersion, "B3229P30");
  EXPECT_STREQ(context.ImagePubVersion, "B3229P31");
  EXPECT_STREQ(context.EncryptionMarker, "ECI");
  EXPECT_STREQ(context.KeyFactorText, "TKSLV300R003B04B3229P31KEYTEXT");
  // The head texts are split in place.
  EXPECT_STREQ(head.text.data(), "TKSLV300R003B04");
  EXPECT_STREQ(head.text.data() + 16, "aux");
  EXPECT_STREQ(head.list.data(), "OTHER");
  // Log-only lines stay out of the console.
  EXPECT_EQ(run.out.find("BoardType:"), std::string::npos);
  EXPECT_EQ(run.out.find("Board Compatible"), std::string::npos);
  std::string log = files.Log();
  EXPECT_NE(log.find("Get compatible board type: OTHER, pszBoardType: NVR-BOARD\n"), std::string::npos);
  EXPECT_NE(log.find("Get compatible board type: NVR-BOARD, pszBoardType: NVR-BOARD\n"), std::string::npos);
  EXPECT_NE(log.find("Board Compatible\n"), std::string::npos);
  EXPECT_NE(log.find("BoardType:NVR-BOARD, \nLocal InnerVersion: TKSLV300R003B03, \nImage InnerVersion: "
                     "TKSLV300R003B04, \nLocal PubVersion: B3229P30, \nImage PubVersion: B3229P31\n"),
            std::string::npos);
}

TEST_F(CheckUpdateValidTest, KeyFactorTextIsTheFirst64CharactersOfTheFieldsCutToTheirLimits) {
  std::string inner(40, 'i');
  std::string pub = "B3229P31";
  std::string key(40, 'k');
  Head head(inner + "$x$" + pub + "$1$" + key + "$M", "NVR-BOARD");
  EXPECT_EQ(Check(head, 1, 0, frame::kTypeAll).result, frame::kResultOk);
  EXPECT_EQ(std::string(TheVersionContext().KeyFactorText), (inner + pub + key).substr(0, 64));
  EXPECT_STREQ(TheVersionContext().EncryptionMarker, "M");

  // A 150-character inner version is cut to 128 first; the marker to 16.
  std::string long_inner(150, 'a');
  Head cut(long_inner + "$x$" + "P$1$K$" + std::string(20, 'm'), "NVR-BOARD");
  EXPECT_EQ(Check(cut, 1, 0, frame::kTypeAll).result, frame::kResultOk);
  EXPECT_EQ(std::string(TheVersionContext().KeyFactorText), std::string(64, 'a'));
  EXPECT_EQ(std::string(TheVersionContext().EncryptionMarker), std::string(16, 'm'));
}

TEST_F(CheckUpdateValidTest, HeadTextFillingAll256BytesEndsAtTheBuffer) {
  // No zero byte in the 256 bytes: the text ends with the buffer.
  std::string text = "TKSLV300R003B04$a$B3229P31$7$" + std::string(256 - 29, 'k');
  Head head(text, "NVR-BOARD");
  Outcome run = Check(head, 1, 0, frame::kTypeAll);
  EXPECT_EQ(run.result, frame::kResultOk);
  EXPECT_EQ(run.crc, 7U);
  EXPECT_EQ(std::string(TheVersionContext().KeyFactorText), ("TKSLV300R003B04B3229P31" + std::string(41, 'k')));
}

TEST_F(CheckUpdateValidTest, VersionTextWithoutSeparators) {
  Head head("TKSLV300R003B04", "NVR-BOARD");
  Outcome run = Check(head, 0, 1, 0, 4242);
  // Only field 0 is set: no image public version, the CRC keeps the caller's value.
  EXPECT_EQ(run.crc, 4242U);
  EXPECT_STREQ(TheVersionContext().ImagePubVersion, "");
  EXPECT_STREQ(TheVersionContext().EncryptionMarker, "");
  EXPECT_EQ(run.result, frame::kResultNotNewer);
  EXPECT_NE(run.out.find("Invalid img version \n"), std::string::npos);
  EXPECT_NE(run.out.find("Local version bigger than or equal as update version, not need update!\n"),
            std::string::npos);
}

TEST_F(CheckUpdateValidTest, UnreadableVersionFile) {
  std::filesystem::remove(files.paths().primary);
  files.OpenLog();
  Outcome run = Check(kNewerHead, "NVR-BOARD", 0, 1, 0);
  EXPECT_EQ(run.result, frame::kResultNotNewer);
  EXPECT_EQ(run.out, "open version file error\n");
  EXPECT_NE(files.Log().find("get Currentversion failed!\n"), std::string::npos);
  // Nothing else was looked at.
  EXPECT_TRUE(processes.shell_commands.empty());
}

TEST_F(CheckUpdateValidTest, IncompatibleBoardIsRefusedEvenWhenForced) {
  Outcome run = Check(kNewerHead, "OTHER$ANOTHER", 1, 0, frame::kTypeAll);
  EXPECT_EQ(run.result, frame::kResultIncompatibleBoard);
  EXPECT_EQ(run.out, "Board type is not compatible.\n");
  EXPECT_STREQ(TheVersionContext().KeyFactorText, "");  // not formed

  // An unreadable board type reads "Unknown" and matches nothing.
  processes.pipe_lines.clear();
  EXPECT_EQ(Check(kNewerHead, "NVR-BOARD", 1, 0, 0).result, frame::kResultIncompatibleBoard);
  // An empty list has one empty entry, which matches nothing.
  processes.pipe_lines["cat /proc/board_type"] = "NVR-BOARD\n";
  EXPECT_EQ(Check(kNewerHead, "", 1, 0, 0).result, frame::kResultIncompatibleBoard);
}

TEST_F(CheckUpdateValidTest, RefusedPairsInBothOrdersUnlessForced) {
  struct Case {
    const char* local;
    const char* image;
  };
  for (const Case& c : {Case{"TKSLV300R006B13", "TKSLV300R006B70"}, Case{"TKSLV300R006B70", "TKSLV300R006B13"},
                        Case{"MKSLV500R002B01", "MKSLV500R002B70"}, Case{"MKSLV500R002B70", "MKSLV500R002B01"},
                        Case{"MKSLV500R006B01", "MKSLV500R006B70"}, Case{"MKSLV500R006B70", "MKSLV500R006B01"},
                        // Only the first 15 characters count.
                        Case{"TKSLV300R006B13_x", "TKSLV300R006B70.1"}}) {
    files.WritePrimary(std::string("PUB:B3229P30\nINN:") + c.local + "\n");
    std::string head = std::string(c.image) + "$a$B3229P31$1$k$";
    Outcome run = Check(head, "NVR-BOARD", 0, 0, frame::kTypeAll);
    EXPECT_EQ(run.result, frame::kResultRefusedPair) << c.local << " -> " << c.image;
    EXPECT_EQ(run.out, std::string("Local version is ") + c.local + ", but New version is " + c.image + "\n");
    EXPECT_EQ(Check(head, "NVR-BOARD", 1, 0, frame::kTypeAll).result, frame::kResultOk);
  }
  // Pairs across the lists are not refused.
  files.WritePrimary("PUB:B3229P30\nINN:TKSLV300R006B13\n");
  EXPECT_EQ(Check("MKSLV500R002B70$a$B3229P31$1$k$", "NVR-BOARD", 0, 0, frame::kTypeAll).result, frame::kResultOk);
}

TEST_F(CheckUpdateValidTest, FirstPassSkipsTheComparisonUnlessCheckOnly) {
  const std::string older = "TKSLV300R003B04$a$B3229P01$1$k$";
  EXPECT_EQ(Check(older, "NVR-BOARD", 0, 0, frame::kTypeAll | frame::kTypeFirstPass).result, frame::kResultOk);
  // The relaunched stage (no first-pass bit) and check-only runs compare.
  Outcome relaunched = Check(older, "NVR-BOARD", 0, 0, frame::kTypeAll);
  EXPECT_EQ(relaunched.result, frame::kResultNotNewer);
  Outcome check = Check(older, "NVR-BOARD", 0, 1, frame::kTypeAll | frame::kTypeFirstPass);
  EXPECT_EQ(check.result, frame::kResultNotNewer);
}

TEST_F(CheckUpdateValidTest, CheckOnlyWithAnEqualImage) {
  Outcome run = Check("TKSLV300R003B04$a$B3229P30$1$k$", "NVR-BOARD", 0, 1, frame::kTypeAll);
  EXPECT_EQ(run.result, frame::kResultNotNewer);
  EXPECT_EQ(run.out,
            "Image version B3229P30 (Type 32000, Value 429300000, L/C 0), Board version B3229P30 (Type 32000, Value "
            "429300000, L/C 0)\n"
            "Local version bigger than or equal as update version, not need update!\n");
}

// A list of n distinct entries with the board type at position `at` (1-based).
std::string ListWithBoardAt(int n, int at) {
  std::string list;
  for (int i = 1; i <= n; ++i) {
    if (i > 1) list += '$';
    if (i == at) {
      list += "NVR-BOARD";
    } else {
      list += 'B';
      list += std::to_string(i);
    }
  }
  return list;
}

// Both lists have 65 entries, so it is the position that matters and not the length: the board is
// found at 64 and missed at 65.
TEST(CheckBoardCompatibleTest, SixtyFourEntriesAreExamined) {
  std::string list64 = ListWithBoardAt(65, 64);
  EXPECT_EQ(CheckBoardCompatible(list64, "NVR-BOARD"), 0);
  std::string list65 = ListWithBoardAt(65, 65);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(CheckBoardCompatible(list65, "NVR-BOARD"), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Board type is not compatible.\n");
}

// An entry of 19 or more characters matches any board type with the same first 19, whatever
// follows on either side. A shorter entry has to equal the board type exactly, including upper and
// lower case.
TEST(CheckBoardCompatibleTest, EntriesCountWithTheirFirst19Characters) {
  struct Case {
    const char* list;
    const char* board;
    int expected;
  };
  for (const Case& c : {
           Case{"ABCDEFGHIJKLMNOPQRS", "ABCDEFGHIJKLMNOPQRS-any-tail", 0},
           Case{"ABCDEFGHIJKLMNOPQRSXYZ", "ABCDEFGHIJKLMNOPQRS", 0},
           Case{"ABCDEFGHIJKLMNOPQRSXYZ", "ABCDEFGHIJKLMNOPQRSUVW", 0},
           Case{"ABCDEFGHIJKLMNOPQR", "ABCDEFGHIJKLMNOPQRS", -1},  // 18 characters: exact match only
           Case{"ABC", "ABCD", -1}, Case{"ABCD", "ABC", -1}, Case{"X$ABC$Y", "ABC", 0}, Case{"abc", "ABC", -1},
           Case{"$$ABC", "ABC", 0}, Case{"ABC$", "", -1},  // an empty entry names no board
       }) {
    // The function takes a span of writable characters, so the literal is copied into a string
    // first.
    std::string list = c.list;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(CheckBoardCompatible(list, c.board), c.expected) << c.list << " / " << c.board;
    ::testing::internal::GetCapturedStdout();
  }
}

// The span stops after "NVR". That part matches as a complete entry, while "NVR-BOARD" does not,
// although its remaining characters follow directly in memory.
TEST(CheckBoardCompatibleTest, ListWithoutZeroEndsAtItsBuffer) {
  std::string list = "OTHER$NVR-BOARD";     // the span has no terminator inside
  std::span<char> bounded(list.data(), 9);  // "OTHER$NVR"
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(CheckBoardCompatible(bounded, "NVR"), 0);
  EXPECT_EQ(CheckBoardCompatible(std::span<char>(list.data(), 9), "NVR-BOARD"), -1);
  ::testing::internal::GetCapturedStdout();
}

struct ModelCase {
  const char* local_inner;
  const char* local_pub;
  const char* image_pub;
  int expected;
};

// A copy is needed when the local public version is at most B3229P30 and the image's is above it.
// The number after B is compared before the one after P, so B3228P99 is lower than B3229P30 and
// B3230P00 is higher. The local inner version also has to start with a listed build:
// "TKSLV300R003B03.x" qualifies, but the shorter "TKSLV300R003B0" does not.
TEST(NeedModelCopyTest, ThresholdCrossings) {
  for (const ModelCase& c : {
           ModelCase{"TKSLV300R003B03", "B3229P30", "B3229P31", 1},
           ModelCase{"RKSLV300R001B11", "B3229P30", "B3229P31", 1},
           ModelCase{"TKSLV300R003B03.x", "B3229P30", "B3229P31", 1},
           ModelCase{"TKSLV300R003B03", "B3229P30", "B3229P30", 0},
           ModelCase{"TKSLV300R003B03", "B3229P30", "B3230P00", 1},  // base above the threshold
           ModelCase{"TKSLV300R003B03", "B3228P99", "B3229P31", 1},  // local base below
           ModelCase{"TKSLV300R003B03", "B3229P31", "B3229P40", 0},  // local already above
           ModelCase{"TKSLV300R003B03", "B3230P00", "B3231P00", 0},
           ModelCase{"TKSLV300R003B03", "B3229P30", "B3228P99", 0},  // image base below
           ModelCase{"TKSLV300R003B03", "", "B3229P31", 1},          // empty reads lowest
           ModelCase{"TKSLV300R003B03", "B3229P30", "B32", 0},
           ModelCase{"TKSLV300R006B13", "B3229P30", "B3229P31", 0},  // other build
           ModelCase{"TKSLV300R003B0", "B3229P30", "B3229P31", 0},
       }) {
    VersionContext& context = TheVersionContext();
    // The context is shared by the whole process, so it is emptied before each row sets the three
    // fields that matter here.
    context = VersionContext{};
    std::strcpy(context.LocalInnerVersion, c.local_inner);
    std::strcpy(context.LocalPubVersion, c.local_pub);
    std::strcpy(context.ImagePubVersion, c.image_pub);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(NeedModelCopy(), c.expected) << c.local_inner << " " << c.local_pub << " -> " << c.image_pub;
    std::string out = ::testing::internal::GetCapturedStdout();
    // The message is printed exactly when the result is 1; otherwise the call stays silent.
    EXPECT_EQ(out, c.expected == 1 ? "\nneed to cp Mmodel to 20G\n" : "");
  }
}

}  // namespace
}  // namespace versions
