// The version report of "update -v" and "update -i" on the simulated board: the
// version files at their fixed paths, the board facts in /proc, and no update log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "board/board.h"

namespace {

// Runs the update tool's version options on a simulated board and compares the complete standard
// output with a table row. Each row holds the contents of the version files and board facts, the
// command words and the expected text; the parameterised test sets up the files, starts the tool
// and checks its exit code, output and traces on disk. An empty optional means the test does not
// set that file, which differs from an empty string: that one is set with no contents. The board
// has to be filled before the run, as the tool reads the files while it runs.
struct ReportCase {
  // Becomes the last part of the test's name through the lambda at the end, so it has to be unique
  // and made of letters, digits or underscores.
  const char* name;
  std::optional<std::string> program_version;  // "/program/.version"
  std::optional<std::string> root_version;     // "/.version"
  std::optional<std::string> board_type;       // "/proc/board_type"
  std::optional<std::string> uboot_rev;        // "/proc/uboot_rev"
  std::vector<std::string> words;
  std::string expected;
};

class VersionReportScenario : public ::testing::TestWithParam<ReportCase> {};

TEST_P(VersionReportScenario, PrintsTheReportAndOpensNoLog) {
  const ReportCase& c = GetParam();
  board::Board board;
  if (c.program_version) board.VersionFile(*c.program_version);
  if (c.root_version) board.WriteFile("/.version", *c.root_version);
  if (c.board_type) board.Fact("board_type", *c.board_type);
  if (c.uboot_rev) board.Fact("uboot_rev", *c.uboot_rev);

  std::vector<std::string> args = {"/usr/bin/update"};
  args.insert(args.end(), c.words.begin(), c.words.end());
  board::RunResult run = board.Run(args);
  // A missing version file is no failure: the report prints "Unknown" and the tool still exits
  // with 0.
  EXPECT_EQ(run.Code(), 0) << run.err;
  EXPECT_EQ(run.out, c.expected);
  // A full update leaves both of these paths behind; a report must create neither.
  EXPECT_FALSE(board.Exists("/var/runtime/log/update.log"));
  EXPECT_FALSE(board.Exists("/tmp/memupdate"));
}

// The report adds the build date to the NEW value as two-digit year, month and day: 2024-12-31
// gives B3229P40.241231.
const char* const kFull = "PUB:B3229P31\nNEW:B3229P40\nINN:TKSLV300R003B03\nBUILD:2024-12-31 23:59:58\n";

// Where both files exist, none of the root file's values show up. Short dates are padded, so
// 2019-3-7 becomes 190307, and a file without a BUILD line gives 000000. The "Build date" line
// joins date and time with a blank, so two blanks stand there when both are missing. An empty
// board type reads as "Unknown", while a lone line end gives an empty text, because just the last
// character is cut off.
INSTANTIATE_TEST_SUITE_P(
    Reports, VersionReportScenario,
    ::testing::Values(
        ReportCase{"BothFilesTheProgramOneWins",
                   kFull,
                   "PUB:B0000\nINN:ROOTFILE\n",
                   "NVR-8CH-X\n",
                   "2016.05-r7\n",
                   {"-v"},
                   "Current version: B3229P31\n"
                   "New Pub version: B3229P40.241231\n"
                   "Inerversion: TKSLV300R003B03\n"
                   "Board type: NVR-8CH-X\n"
                   "Uboot version: 2016.05-r7\n"
                   "Build date: 2024-12-31 23:59:58\n"},
        ReportCase{"OnlyTheRootFile",
                   std::nullopt,
                   "INN:RKSLV300R001B11\nPUB:B3229\nBUILD:2019-3-7 08:09:10\n",
                   "NVR-4CH\n",
                   std::nullopt,
                   {"-version"},
                   "Current version: B3229\n"
                   "New Pub version: Unknown.190307\n"
                   "Inerversion: RKSLV300R001B11\n"
                   "Board type: NVR-4CH\n"
                   "Uboot version: Unknown\n"
                   "Build date: 2019-3-7 08:09:10\n"},
        ReportCase{"NeitherFile",
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   {"-ver"},
                   "open version file error\n"
                   "Current version: Unknown\n"
                   "New Pub version: Unknown.000000\n"
                   "Inerversion: Unknown\n"
                   "Board type: Unknown\n"
                   "Uboot version: Unknown\n"
                   "Build date:  \n"},
        ReportCase{"BuildLineWithoutTime",
                   "PUB:B3229P30\nNEW:B3229P31\nINN:X1\nBUILD:2019-3-7\n",
                   std::nullopt,
                   // A fact without a line end loses its last character.
                   "NVR",
                   "2016.05\n",
                   {"-v"},
                   "Current version: B3229P30\n"
                   "New Pub version: B3229P31.190307\n"
                   "Inerversion: X1\n"
                   "Board type: NV\n"
                   "Uboot version: 2016.05\n"
                   "Build date: 2019-3-7 \n"},
        ReportCase{
            "InnerOnly", kFull, std::nullopt, "NVR-8CH-X\n", std::nullopt, {"-i"}, "Inerversion: TKSLV300R003B03\n"},
        ReportCase{"InnerOnlyLongWordWithoutFile",
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   {"-innerversion"},
                   "open version file error\n"
                   "Inerversion: Unknown\n"},
        ReportCase{"EmptyBoardTypeFact",
                   "PUB:B1\n",
                   std::nullopt,
                   "",
                   "\n",
                   {"-v"},
                   "Current version: B1\n"
                   "New Pub version: Unknown.000000\n"
                   "Inerversion: Unknown\n"
                   "Board type: Unknown\n"
                   "Uboot version: \n"
                   "Build date:  \n"}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

}  // namespace
