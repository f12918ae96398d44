/*
 * Exercises the update history log and the closing console summary. A record is three lines:
 * previous version, upgraded version and date. The fixture writes such records to a scratch file,
 * and the tests count them, trim the file to the last nine and append a new one. The spelling
 * "Verion" belongs to the text being compared and has to match exactly.
 */
#include "pipeline/update_records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "frame/device_profile.h"
#include "support/fake_platform.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

namespace pipeline {
namespace {

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    path_ = scratch_.File("update_record.log");
  }
  // Replaces the file with count records of three lines each. The number after OLD and NEW tells
  // the records apart, which lets the trim test see which ones were kept.
  void WriteRecords(int count) {
    std::ofstream out(path_);
    for (int i = 0; i < count; ++i) {
      out << "Previous Verion: OLD" << i << "\nUpgraded Verion: NEW" << i << "\nSun Dec 20 10:00:0" << i % 10
          << " UTC 2026\n";
    }
  }
  std::string Contents() const { return testing_support::ReadFileText(path_); }
  testing_support::ScratchDir scratch_;
  std::string dir_;
  std::string path_;
};

TEST_F(RecordsTest, CountsEveryOccurrenceOfPrevious) {
  WriteRecords(3);
  std::ofstream(path_, std::ios::app) << "Previous Previous\n";
  int count = 0;
  EXPECT_EQ(CountUpdateRecords(path_.c_str(), &count), 0);
  // Three records plus two occurrences on the added line give 5, so occurrences are counted and
  // not lines.
  EXPECT_EQ(count, 5);
  // A value no count here would produce, used to show that a failed call leaves the output
  // argument alone.
  count = 42;
  EXPECT_EQ(CountUpdateRecords((dir_ + "/missing").c_str(), &count), -1);
  EXPECT_EQ(count, 42);
}

TEST_F(RecordsTest, TrimKeepsTheLastNineRecordsExactly) {
  WriteRecords(12);
  std::string all = Contents();
  // The last nine records are everything after the first 3 x 3 lines.
  std::size_t cut = 0;
  // Each round moves cut to the start of the next line; after nine rounds it stands at the record
  // with OLD3.
  for (int line = 0; line < 9; ++line) cut = all.find('\n', cut) + 1;
  EXPECT_EQ(TrimUpdateRecords(path_.c_str(), 12), 0);
  EXPECT_EQ(Contents(), all.substr(cut));
  int count = 0;
  CountUpdateRecords(path_.c_str(), &count);
  EXPECT_EQ(count, 9);
  EXPECT_NE(access((path_ + ".new").c_str(), F_OK), 0);  // replaced, not left beside
}

// A count of 12 asks for nine lines to be dropped, but two records have only six. The call fails
// and the original stays as it was.
TEST_F(RecordsTest, TrimOfAShortFileFailsAndKeepsIt) {
  WriteRecords(2);
  std::string before = Contents();
  EXPECT_EQ(TrimUpdateRecords(path_.c_str(), 12), -1);
  EXPECT_EQ(Contents(), before);
  EXPECT_EQ(TrimUpdateRecords((dir_ + "/missing").c_str(), 12), -1);
}

// With processes faked, the date command is recorded but adds no line, so a new record in these
// tests ends with its "Upgraded Verion" line.
class RecordWriteTest : public RecordsTest {
 protected:
  testing_support::FakeProcesses processes_;
  platform::ScopedProcesses scoped_{&processes_};
};

TEST_F(RecordWriteTest, AHeadTextWithoutTerminatorIsReadToItsEndOnly) {
  // The second array directly follows the first, so reading beyond the 256 characters would bring
  // "AFTER" into the record.
  struct {
    char head[256];
    char after[16];
  } text;
  std::memset(text.head, 'V', sizeof text.head);
  std::memcpy(text.after, "AFTER$$$$$$$$$$", sizeof text.after);
  std::remove(path_.c_str());
  WriteUpdateRecord(text.head, path_.c_str());
  EXPECT_NE(Contents().find("Upgraded Verion: " + std::string(256, 'V') + "\n"), std::string::npos) << Contents();
}

// Trimming starts at ten records: 12 and 10 are both cut to nine and end at 10, while 9 grows to
// 10 untouched. With no file at all, the first record creates it.
TEST_F(RecordWriteTest, AppendsAfterTrimmingToNine) {
  struct Case {
    int before;
    int after;
  } cases[] = {{12, 10}, {9, 10}, {10, 10}, {0, 1}};
  for (const Case& c : cases) {
    std::remove(path_.c_str());
    if (c.before > 0) WriteRecords(c.before);
    processes_.shell_commands.clear();
    WriteUpdateRecord("TKSLV300R006B20$aux$B3229P31$123$key$", path_.c_str());
    int count = 0;
    ASSERT_EQ(CountUpdateRecords(path_.c_str(), &count), 0);
    EXPECT_EQ(count, c.after) << c.before;
    std::string text = Contents();
    // The previous version comes from the board's version file ("Unknown" when it
    // cannot be read); the upgraded one is the head's first field.
    const std::string upgraded = "Upgraded Verion: TKSLV300R006B20\n";
    ASSERT_GE(text.size(), upgraded.size());
    EXPECT_EQ(text.substr(text.size() - upgraded.size()), upgraded);
    std::size_t previous = text.rfind("Previous Verion: ");
    ASSERT_NE(previous, std::string::npos);
    // The newest "Previous" line has to end exactly where the "Upgraded" line begins, so nothing
    // stands between them.
    EXPECT_EQ(text.find('\n', previous) + 1, text.size() - upgraded.size());
    EXPECT_EQ(processes_.shell_commands, (std::vector<std::string>{"date>>" + path_}));
  }
}

TEST(RecordProductPathTest, TheDateGoesToTheRecordFile) {
  EXPECT_STREQ(kUpdateRecordPath, "/var/runtime/log/update_record.log");
}

// The single "all" line needs the complete 0x83: 0x790 contains 0x80 but prints its five
// components one by one. Adding the boot loader bit (0x87) still gives one line. A type with the
// first-pass bit, such as 0x43, prints nothing.
TEST(SummaryTest, OneLinePerComponentOrAllOnAFullUpdate) {
  ASSERT_EQ(frame::SelectDeviceProfile(9, 23), 0);
  struct Case {
    uint16_t type;
    const char* out;
  } cases[] = {
      {0x3, "update uImage success!\nupdate program success!\n"},
      {0x83, "update all success!\n"},
      {0x87, "update all success!\n"},
      {0x800, ""},
      {0x43, ""},
      {0x0c, "update uboot success!\nupdate config success!\n"},
      {0x790,
       "update bootlogo success!\nupdate oem success!\nupdate slave_uboot success!\n"
       "update slave_kernel success!\nupdate slave_program success!\n"},
  };
  for (const Case& c : cases) {
    frame::UpdateRequest request;
    request.UpdateType = c.type;
    ::testing::internal::CaptureStdout();
    ReportUpdateSummary(request);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out) << std::hex << c.type;
  }
}

}  // namespace
}  // namespace pipeline
