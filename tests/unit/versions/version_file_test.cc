/*
 * Checks the path from version files on disk to the printed report. ReadVersionFile is tested
 * first on its own, with the fields it fills, the fields it leaves alone and its error message;
 * then the date suffix; then PrintVersionReport, which combines them with two board facts. Each
 * test writes its files into a TempVersionFiles and passes on the paths, so the primary and
 * fallback files can be present or absent independently. Output is compared through captured
 * stdout.
 */
#include "versions/version_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "support/fake_platform.h"
#include "version_test_support.h"

namespace versions {
namespace {

// Marks the three version names so that a test can tell a field left alone from a filled one. Date
// and time are not set here, and the table expects them to be empty when no BUILD line supplies
// them.
DeviceVersions Unknowns() {
  DeviceVersions versions;
  std::strcpy(versions.PubVersion, kUnknownVersion);
  std::strcpy(versions.NewPubVersion, kUnknownVersion);
  std::strcpy(versions.InnerVersion, kUnknownVersion);
  return versions;
}

// Returns the reader's result and hands its console output back through out, so that callers can
// check silence as well as messages.
int Read(const TempVersionFiles& files, DeviceVersions* versions, std::string* out) {
  ::testing::internal::CaptureStdout();
  int result = ReadVersionFile(versions, files.paths());
  *out = ::testing::internal::GetCapturedStdout();
  return result;
}

// A read of the files as written (an empty text: no such file), from versions that
// start as "Unknown", and every field it leaves.
struct ReadCase {
  const char* name;
  std::string primary = "";
  std::string fallback = "";
  std::string pub = "";
  std::string new_pub = "";
  std::string inner = "";
  std::string date = "";
  std::string time = "";
};
// GoogleTest finds this overload by argument-dependent lookup and shows the case name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadVersionFileTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadVersionFileTest, ReadsTheFieldsSilently) {
  const ReadCase& c = GetParam();
  TempVersionFiles files;
  if (!c.primary.empty()) files.WritePrimary(c.primary);
  if (!c.fallback.empty()) files.WriteFallback(c.fallback);
  DeviceVersions versions = Unknowns();
  std::string out;
  EXPECT_EQ(Read(files, &versions, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(std::string(versions.PubVersion), c.pub);
  EXPECT_EQ(std::string(versions.NewPubVersion), c.new_pub);
  EXPECT_EQ(std::string(versions.InnerVersion), c.inner);
  EXPECT_EQ(std::string(versions.BuildDate), c.date);
  EXPECT_EQ(std::string(versions.BuildTime), c.time);
}

// In the first case the final line has a leading space and a lower-case key and must not replace
// B3229P31; the fallback's PUB line must not either. In the long-line case "INN:" and 123 letters
// make 127 characters, which leaves 77 of the 200-character word for the piece that starts with
// "PUB:".
INSTANTIATE_TEST_SUITE_P(
    Files, ReadVersionFileTest,
    testing::Values(
        ReadCase{.name = "EveryPrefixFromThePrimaryFile",
                 .primary = "PUB:B3229P31\nNEW:B3229P40\nINN:TKSLV300R003B03\nBUILD:2024-12-31 23:59:58\nOTHER:x\n "
                            "pub:B0000\n",
                 .fallback = "PUB:WRONG\n",
                 .pub = "B3229P31",
                 .new_pub = "B3229P40",
                 .inner = "TKSLV300R003B03",
                 .date = "2024-12-31",
                 .time = "23:59:58"},
        ReadCase{.name = "FallbackWhenThePrimaryFileIsAbsent",
                 .fallback = "INN:RKSLV300R001B11\nPUB:B3229\n",
                 .pub = "B3229",
                 .new_pub = "Unknown",  // a missing key keeps the caller's value
                 .inner = "RKSLV300R001B11"},
        // The second PUB line wins; a PUB line without a word changes nothing.
        ReadCase{.name = "FirstWordRuleLaterLinesAndBuildWithoutTime",
                 .primary = "PUB:  first second\nPUB:\tB1111 x\nPUB:\nNEW:  N1  N2\nBUILD:2019-3-7\nINN:\n",
                 .pub = "B1111",
                 .new_pub = "N1",
                 .inner = "Unknown",
                 .date = "2019-3-7"},
        // A 200-character INN word: the first piece holds 127 characters of the line,
        // the rest is a line of its own that starts with "PUB:". The date keeps 11
        // characters, the time 8; the date's rest is not the time.
        ReadCase{.name = "LongLinesAreReadInPiecesAndWordsCutToTheirField",
                 .primary = "INN:" + std::string(123, 'a') + "PUB:B3229" + std::string(68, 'b') +
                            "\nBUILD:2024-12-31-LONGER-DATE 12:00:00-LONGER\n",
                 .pub = "B3229" + std::string(68, 'b'),
                 .new_pub = "Unknown",
                 .inner = std::string(123, 'a'),
                 .date = "2024-12-31-",
                 .time = "12:00:00"}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(ReadVersionFileErrorTest, NeitherFileGivesUnknownAndTheMessage) {
  TempVersionFiles files;
  DeviceVersions versions;
  // Stale content shows that the failed read overwrites the version names, while the build date
  // set next has to survive.
  std::strcpy(versions.PubVersion, "keep?");
  std::strcpy(versions.BuildDate, "2020-1-1");
  // The log is opened before the read because the error is expected there as well as on stdout.
  files.OpenLog();
  std::string out;
  EXPECT_EQ(Read(files, &versions, &out), -1);
  EXPECT_EQ(out, "open version file error\n");
  EXPECT_NE(files.Log().find("open version file error\n"), std::string::npos);
  EXPECT_STREQ(versions.PubVersion, "Unknown");
  EXPECT_STREQ(versions.NewPubVersion, "Unknown");
  EXPECT_STREQ(versions.InnerVersion, "Unknown");
  EXPECT_STREQ(versions.BuildDate, "2020-1-1");  // left as the caller set it
}

// The suffix is a dot, the last two digits of the year, then month and day padded to two digits.
// Parts that cannot be read become 00, and reading ends at the first bad one: 2024-x-5 gives
// .240000, without the day 5.
TEST(DateSuffixTest, FormatsYearMonthDay) {
  struct Case {
    const char* date;
    const char* suffix;
  };
  for (const Case& c :
       {Case{"2019-3-7", ".190307"}, Case{"2024-12-31", ".241231"}, Case{"", ".000000"}, Case{"2024", ".240000"},
        Case{"2024-x-5", ".240000"}, Case{"1999-1-", ".990100"}, Case{"junk", ".000000"}}) {
    // A suffix needs 8 bytes: seven characters and the terminating null.
    char suffix[16];
    FormatDateSuffix(c.date, suffix);
    EXPECT_STREQ(suffix, c.suffix) << c.date;
  }
}

// Returns what the report prints for the given mode, including an error message from reading the
// files.
std::string Report(const TempVersionFiles& files, uint16_t mode) {
  ::testing::internal::CaptureStdout();
  PrintVersionReport(mode, files.paths());
  return ::testing::internal::GetCapturedStdout();
}

class VersionReportTest : public ::testing::Test {
 protected:
  testing_support::FakeProcesses processes;
  // Declared after processes, so it is built from a constructed object and destroyed before that
  // object goes away.
  platform::ScopedProcesses scoped{&processes};
  TempVersionFiles files;
};

TEST_F(VersionReportTest, FullReportWithBoardFacts) {
  // The keys are the command texts whose output is faked. The line end of each reply must not show
  // up as an extra blank line in the report.
  processes.pipe_lines["cat /proc/board_type"] = "NVR-8CH-X\n";
  processes.pipe_lines["cat /proc/uboot_rev"] = "2016.05-r7\n";
  files.WritePrimary("PUB:B3229P31\nNEW:B3229P40\nINN:TKSLV300R003B03\nBUILD:2019-3-7 08:09:10\n");
  EXPECT_EQ(Report(files, kReportFull),
            "Current version: B3229P31\n"
            "New Pub version: B3229P40.190307\n"
            "Inerversion: TKSLV300R003B03\n"
            "Board type: NVR-8CH-X\n"
            "Uboot version: 2016.05-r7\n"
            "Build date: 2019-3-7 08:09:10\n");
}

TEST_F(VersionReportTest, InnerOnlyReport) {
  // The fallback also has a PUB line, which this mode must leave out of the output.
  files.WriteFallback("INN:TKSLV300R006B13\nPUB:B3229\n");
  EXPECT_EQ(Report(files, kReportInnerOnly), "Inerversion: TKSLV300R006B13\n");
}

TEST_F(VersionReportTest, NoVersionFileAndNoBoardFacts) {
  // The open error comes first and the report is still printed in full. The empty date and time
  // leave the space after the colon and the one between them, hence two spaces.
  EXPECT_EQ(Report(files, kReportFull),
            "open version file error\n"
            "Current version: Unknown\n"
            "New Pub version: Unknown.000000\n"
            "Inerversion: Unknown\n"
            "Board type: Unknown\n"
            "Uboot version: Unknown\n"
            "Build date:  \n");
}

TEST_F(VersionReportTest, MissingNewVersionAndBuildLine) {
  files.WritePrimary("INN:X\nPUB:B3229\n");
  EXPECT_EQ(Report(files, kReportFull),
            "Current version: B3229\n"
            "New Pub version: Unknown.000000\n"
            "Inerversion: X\n"
            "Board type: Unknown\n"
            "Uboot version: Unknown\n"
            "Build date:  \n");
}

TEST_F(VersionReportTest, DateSuffixStaysWithinTheField) {
  // "NEW:" and 123 letters make a line of 127 characters, the longest that is read as one piece,
  // so the name itself arrives uncut.
  files.WritePrimary("NEW:" + std::string(123, 'n') + "\nBUILD:2024-12-31\n");
  std::string out = Report(files, kReportFull);
  // 123 characters and ".241" make the 127 characters of the field.
  EXPECT_NE(out.find("New Pub version: " + std::string(123, 'n') + ".241\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Build date: 2024-12-31 \n"), std::string::npos) << out;
}

TEST_F(VersionReportTest, TheReportIsNotWrittenToAnOpenLog) {
  files.OpenLog();
  // A failed open would put its message in the log. With a version file present, an empty log
  // shows that the report lines stay out of it.
  files.WritePrimary("PUB:B3229\n");
  Report(files, kReportFull);
  EXPECT_EQ(files.Log(), "");
}

}  // namespace
}  // namespace versions
