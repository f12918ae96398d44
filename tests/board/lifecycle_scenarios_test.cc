// The run lifecycle end to end on the board: the real entry and lifecycle of the
// update tool (update_lifecycle_probe, a build of entry::UpdateMain with a test
// worker) and the product executable, at the board's own paths.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "board/board.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The Lifecycle fixture puts the probe at this path; the ProductOnBoard tests run it with no probe
// installed, so there it is the board's own executable.
constexpr const char* kTool = "/usr/bin/update";
constexpr const char* kUpdateSuccess = "Update success. System reboot now...";
constexpr const char* kUpdateFailed = "Update failed. System reboot soon...\n";

// A board with the probe installed as the update tool and a package folder.
class Lifecycle : public testing::Test {
 protected:
  // Installing at the tool's real path matters because the log tests match that path in the start
  // line. The probe's worker ignores its request, so the package content has no effect on the
  // outcome.
  Lifecycle() { board.InstallProgram(kTool, board::ProbeBinary()).Package("/tmp/pkg", "package bytes"); }
  // The worker mode goes into the environment before the run, and the extra words follow the fixed
  // request: Update("fail:-9", {"-check"}) runs "/usr/bin/update -local /tmp/pkg all -check".
  board::RunResult Update(const std::string& worker, std::vector<std::string> words = {}) {
    board.Env("UPDATE_PROBE_WORKER", worker);
    std::vector<std::string> args = {kTool, "-local", "/tmp/pkg", "all"};
    args.insert(args.end(), words.begin(), words.end());
    return board.Run(args);
  }
  // Splits the trace at line ends, which the probe writes after every entry. For
  // "progress=20\nprogress=60\n" the first end is 11 and the next start 12; the second end is 23,
  // and start 24 equals the size and stops the loop. A missing trace gives an empty list.
  std::vector<std::string> Trace() const {
    std::vector<std::string> lines;
    std::string text = board.ReadFile("/tmp/probe.trace").value_or("");
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  // A reboot shows as exactly three SIGTERMs to init followed by "r" in the reset hook. The ASSERT
  // leaves just this helper, so the calling test goes on, already marked as failed.
  void ExpectRebooted() const {
    std::vector<board::InitSignal> signals = board.InitSignals();
    ASSERT_EQ(signals.size(), 3u);
    for (const board::InitSignal& signal : signals) {
      EXPECT_EQ(signal.name, "SIGTERM");
      EXPECT_GT(signal.sender, 1);  // a process of the board, never this machine's
    }
    EXPECT_EQ(board.ResetHook(), "r");
  }
  // Both traces of a reboot are checked, so a run that sent signals but stopped before the reset,
  // or the reverse, still fails here.
  void ExpectStayedUp() const {
    EXPECT_THAT(board.InitSignals(), testing::IsEmpty());
    EXPECT_EQ(board.ResetHook(), "");
  }
  // gtest builds a new fixture for each test and each parameter, so every one gets its own Board
  // object. As a member it exists before the constructor body uses it.
  board::Board board;
};

// ------------------------------------------------------------ reboot rules

struct RebootCase {
  // Becomes the last part of the gtest name, so it must be unique in the list and hold just
  // letters, digits or underscores.
  const char* name;
  const char* worker;
  std::vector<std::string> words;
  // Signed, as Code() reports it. The raw exit status is one byte: -9 appears to a shell as 256 -
  // 9 = 247.
  int code;
  bool reboots;
  std::vector<std::string> shown;      // on the console
  std::vector<std::string> not_shown;  // never on the console
};
// gtest finds this by argument-dependent lookup; without it, a failing case would be printed as
// the raw bytes of the struct.
void PrintTo(const RebootCase& c, std::ostream* os) {
  *os << c.name;
}

class RebootRules : public Lifecycle, public testing::WithParamInterface<RebootCase> {};

TEST_P(RebootRules, EndOfRun) {
  const RebootCase& c = GetParam();
  board::RunResult run = Update(c.worker, c.words);
  EXPECT_EQ(run.Code(), c.code) << run.out << run.err;
  for (const std::string& text : c.shown) EXPECT_THAT(run.out, HasSubstr(text));
  for (const std::string& text : c.not_shown) EXPECT_THAT(run.out, Not(HasSubstr(text)));
  if (c.reboots) {
    ExpectRebooted();
  } else {
    ExpectStayedUp();
  }
}

// Read together, the rows give the rules: a success reboots unless told to wait, a failure reboots
// even with the wait option, a check stays up whatever its result, and a run that has no worker to
// start reboots in spite of "-wait".
INSTANTIATE_TEST_SUITE_P(
    Runs, RebootRules,
    testing::Values(
        RebootCase{"Success", "succeed", {}, 0, true, {"Begin to start watch!\n", kUpdateSuccess}, {kUpdateFailed}},
        RebootCase{"SuccessWithWait", "succeed", {"-wait"}, 0, false, {}, {kUpdateSuccess}},
        RebootCase{"Failure", "fail:-9", {}, -9, true, {"err:-9!\n", kUpdateFailed}, {kUpdateSuccess}},
        RebootCase{"FailureWithWait", "fail:-9", {"-w"}, -9, true, {kUpdateFailed}, {}},
        RebootCase{"CheckSuccess", "check", {"-check"}, 0, false, {}, {kUpdateSuccess, kUpdateFailed}},
        RebootCase{"CheckFailure",
                   "fail:-9",
                   {"-check"},
                   -9,
                   false,
                   {"load or update failed!err:-9\n"},
                   {kUpdateFailed, kUpdateSuccess}},
        RebootCase{
            "NoWorkerToStart", "none", {"-wait"}, -1, true, {"load or update failed!\n"}, {"Begin to start watch!"}}),
    [](const testing::TestParamInfo<RebootCase>& info) { return std::string(info.param.name); });

// The files are put there first, so that their absence afterwards proves a removal. The trace is
// what shows that 101 was written before the progress file went away.
TEST_F(Lifecycle, AFailedCheckRemovesTheProgressFiles) {
  board.WriteFile("/tmp/Program.bin", "fetched").WriteFile("/tmp/psResult", "1 2");
  board::RunResult run = Update("fail:-9", {"-check"});
  EXPECT_EQ(run.Code(), -9);
  EXPECT_EQ(Trace(), std::vector<std::string>{"progress=101"});
  EXPECT_FALSE(board.Exists("/tmp/update_rate.log"));
  EXPECT_FALSE(board.Exists("/tmp/Program.bin"));
  EXPECT_FALSE(board.Exists("/tmp/psResult"));
}

TEST_F(Lifecycle, AWorkerThreadThatCannotStartRebootsTheBoard) {
  // A thread's stack takes the stack limit as its size: one larger than the address
  // space cannot be mapped, so the worker thread cannot be created.
  board.Env("UPDATE_PROBE_WORKER", "succeed");
  // The limit is set in a shell because the tool inherits it, and exec lets the tool replace that
  // shell, so the exit code is the tool's own. The run carries "-w" and must reboot all the same.
  board::RunResult run = board.Shell("ulimit -s 100000000000 && exec /usr/bin/update -local /tmp/pkg all -w");
  EXPECT_EQ(run.Code(), -1) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("load or update failed!\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("Begin to start watch!")));
  ExpectRebooted();
}

// ------------------------------------------------------------ single instance

TEST_F(Lifecycle, ASecondUpdateInTheSameBoardIsRefusedAndLeavesTheRunningLogWhole) {
  // The running update is a check held in its worker until the second one was
  // refused; then it fails, and its last lines must still reach the log.
  board.Env("UPDATE_PROBE_WORKER", "held-fail:-9");
  // The first run writes to a file, leaving stdout to the second run and the echoes. The loop
  // waits for the watch line, at most 400 tries of 0.05 s, about 20 s, then gives up with 99. The
  // release file may be created just after the second run has ended: released earlier, the first
  // could finish and there would be nothing to refuse the second for.
  board::RunResult run = board.Shell(
      "/usr/bin/update -local /tmp/pkg all -check >/tmp/first.out 2>&1 & first=$!; "
      "tries=0; until grep -q 'Begin to start watch!' /tmp/first.out 2>/dev/null; do "
      "  sleep 0.05; tries=$((tries + 1)); [ $tries -lt 400 ] || exit 99; done; "
      "/usr/bin/update -local /tmp/pkg all -w; echo \"second=$?\"; "
      "touch /tmp/probe.release; wait $first; echo \"first=$?\"");
  // This is the script's status, not that of either update: 0 from the last echo, or 99 if the
  // first run did not begin watching in time.
  EXPECT_EQ(run.status, 0) << run.err;
  // Exit bytes again: 255 is -1 from the refused run, 247 is -9 from the held one.
  EXPECT_EQ(run.out, "Update is running, please wait.\nsecond=255\nfirst=247\n");
  // The refused run only appended its count; the running one's lines before and
  // after it are all there.
  const std::string log = board.UpdateLog();
  // A first pass empties the log, so finding the first run's start line here shows that the second
  // run was refused before it got that far.
  const std::size_t started = log.find("Start update process: /usr/bin/update -local /tmp/pkg all -check");
  const std::size_t watched = log.find("Begin to start watch!");
  const std::size_t refused = log.find("Runing update count is: 2\n");
  const std::size_t failed = log.find("load or update failed!err:-9\n");
  // These must be ASSERTs: npos is the largest size_t, so a missing line would satisfy an
  // EXPECT_LT that has it on the right.
  ASSERT_NE(started, std::string::npos) << log;
  ASSERT_NE(watched, std::string::npos) << log;
  ASSERT_NE(refused, std::string::npos) << log;
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_LT(started, watched);
  EXPECT_LT(watched, refused);
  EXPECT_LT(refused, failed);
  // Neither run may reboot: the first is a failed check, the second was refused although "-w" is
  // no check.
  ExpectStayedUp();
}

// The count includes the run itself, hence 1 here and 2 for the refused run above.
TEST_F(Lifecycle, AnUpdateAloneCountsItselfOnce) {
  board::RunResult run = Update("succeed", {"-w"});
  EXPECT_EQ(run.Code(), 0);
  EXPECT_THAT(board.UpdateLog(), HasSubstr("Runing update count is: 1\n"));
}

// ------------------------------------------------------------ the update log

TEST_F(Lifecycle, AFirstPassEmptiesTheLog) {
  board.WriteFile("/var/runtime/log/update.log", "line of an earlier run\n");
  board::RunResult run = Update("succeed", {"-w"});
  EXPECT_EQ(run.Code(), 0);
  std::string log = board.UpdateLog();
  EXPECT_THAT(log, Not(HasSubstr("earlier run")));
  // The anchor ties the time stamp to the very start of the log, so nothing may precede the first
  // line of this run.
  EXPECT_THAT(log,
              testing::ContainsRegex("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\[update\\.c [0-9]+\\]"));
  // The space before the line end belongs to the format: each argument is followed by one.
  EXPECT_THAT(log, HasSubstr("Start update process: /usr/bin/update -local /tmp/pkg all -w \n"));
  EXPECT_THAT(log, HasSubstr("Begin to start watch!\n"));
}

// "-loop" is what marks the later stage; the same command without it empties the log, as the test
// above expects.
TEST_F(Lifecycle, ASecondStageAppendsToTheLog) {
  board.WriteFile("/var/runtime/log/update.log", "line of the first stage\n");
  board::RunResult run = Update("succeed", {"-w", "-loop"});
  EXPECT_EQ(run.Code(), 0);
  std::string log = board.UpdateLog();
  EXPECT_THAT(log, StartsWith("line of the first stage\n"));
  EXPECT_THAT(log, HasSubstr("Start update process: /usr/bin/update -local /tmp/pkg all -w -loop \n"));
}

class UnusableLogFolder : public Lifecycle, public testing::WithParamInterface<bool> {};

// The parameter is true for a missing folder and false for a read-only one that already holds a
// log.
TEST_P(UnusableLogFolder, TheRunGoesOnWithoutTheLog) {
  if (GetParam()) {
    board.Remove("/var/runtime/log");
  } else {
    board.WriteFile("/var/runtime/log/update.log", "kept\n").ReadOnly("/var/runtime/log");
  }
  board::RunResult run = Update("succeed", {"-w"});
  EXPECT_EQ(run.Code(), 0) << run.out;
  // The complaint must be the first output, and the lines that would have gone to the log still
  // have to reach the console.
  EXPECT_THAT(run.out, StartsWith("Open log file /var/runtime/log/update.log failed\n"));
  EXPECT_THAT(run.out, HasSubstr("Start update process: "));
  EXPECT_THAT(run.out, HasSubstr("Begin to start watch!\n"));
  EXPECT_EQ(board.ProgressFile(), "100");
  // With the folder removed there is no earlier log to compare; in the read-only case its content
  // must be unchanged.
  if (!GetParam()) {
    EXPECT_EQ(board.UpdateLog(), "kept\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Folder, UnusableLogFolder, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "Missing" : "ReadOnly");
});

// ------------------------------------------------------------ progress files

TEST_F(Lifecycle, TheProgressFileHoldsEachMilestone) {
  board::RunResult run = Update("succeed", {"-w"});
  EXPECT_EQ(run.Code(), 0);
  // The file is overwritten at each step, so the intermediate values can be seen only in the trace
  // the worker appends after each report.
  EXPECT_EQ(Trace(), (std::vector<std::string>{"progress=20", "progress=60", "progress=65", "progress=70",
                                               "progress=80", "progress=85", "progress=99", "progress=100"}));
  EXPECT_EQ(board.ProgressFile(), "100");  // no line end
}

TEST_F(Lifecycle, AnHttpDownloadMergesItsRateIntoTheMilestones) {
  board::RunResult run = Update("http", {"-w"});
  EXPECT_EQ(run.Code(), 0) << run.out;
  // The expected values fit half the download rate plus half the milestone: rate 100 alone gives
  // 50, milestone 20 gives 50 + 10 = 60, and milestone 100 gives 50 + 50 = 100.
  EXPECT_EQ(Trace(), (std::vector<std::string>{"status=Stat:1,DownladRate:0", "status=Stat:0,DownladRate:100",
                                               "progress=50", "progress=60", "progress=100"}));
  EXPECT_EQ(board.DownloadStatusFile(), "Stat:0,DownladRate:100");
}

// In this mode the worker deletes the status file and reports 20 but does not call FailRun, so the
// failure has to come from the lifecycle noticing the loss. It must then clear the partial
// download and not bring the status file back.
TEST_F(Lifecycle, ALostDownloadFailsTheRun) {
  board.WriteFile("/tmp/Program.bin", "partly fetched");
  board::RunResult run = Update("http-lost", {"-w"});
  EXPECT_EQ(run.Code(), -1);
  EXPECT_THAT(run.out, HasSubstr("Download failed err is[4]\n"));
  EXPECT_THAT(run.out, HasSubstr("err:-1!\n"));
  EXPECT_THAT(run.out, HasSubstr(kUpdateFailed));
  EXPECT_EQ(board.ProgressFile(), "101");
  EXPECT_FALSE(board.Exists("/tmp/Program.bin"));
  EXPECT_FALSE(board.Exists("/tmp/download_stat.log"));
  ExpectRebooted();
}

// FailRun(0) carries a code that would read as success at exit, so the run has to turn it into -1.
TEST_F(Lifecycle, AFailureWithoutACodeEndsWithMinusOneAnd101) {
  board::RunResult run = Update("fail:0", {"-w"});
  EXPECT_EQ(run.Code(), -1);
  EXPECT_THAT(run.out, HasSubstr("err:-1!\n"));
  EXPECT_EQ(board.ProgressFile(), "101");
  ExpectRebooted();
}

// ------------------------------------------------------------ the request line

class PasswordMask : public Lifecycle, public testing::WithParamInterface<std::vector<std::string>> {};

// The start line of the log repeats the command's arguments, so the whole log and the console are
// searched, not just the request line.
TEST_P(PasswordMask, TheLogNeverShowsThePassword) {
  std::vector<std::string> words = GetParam();
  words.push_back("-w");
  board::RunResult run = Update("succeed", words);
  EXPECT_EQ(run.Code(), 0);
  std::string log = board.UpdateLog();
  EXPECT_THAT(log, HasSubstr(", password:******\n"));
  std::string password = "plumb";  // the build's default
  // Picks the word after the password option, the last one if there are several. Writing the bound
  // as i + 1 keeps the lookup inside the list and skips the loop for an empty one, which leaves
  // the default.
  for (std::size_t i = 0; i + 1 < GetParam().size(); ++i) {
    if (GetParam()[i] == "-p" || GetParam()[i] == "-password") password = GetParam()[i + 1];
  }
  EXPECT_THAT(log, Not(HasSubstr(password)));
  EXPECT_THAT(run.out, Not(HasSubstr(password)));
}

// The values probe different slips: no option at all, a space inside one argument, a password that
// begins like the six-star mask yet differs from it, and printf directives that would be expanded
// if the text were used as a format.
INSTANTIATE_TEST_SUITE_P(Passwords, PasswordMask,
                         testing::Values(std::vector<std::string>{}, std::vector<std::string>{"-p", "Pa55 w0rd!"},
                                         std::vector<std::string>{"-u", "operator", "-password", "******x"},
                                         std::vector<std::string>{"-p", "%s%n"}));

TEST_F(Lifecycle, TheRequestLineShowsTheRequest) {
  board::RunResult run = Update("succeed", {"-u", "operator", "-p", "secret", "-f", "-w"});
  EXPECT_EQ(run.Code(), 0);
  // UpdateType may be any number, while the other fields are fixed; "remote:" is empty because the
  // request is local. The stars are escaped since a bare one is a regex operator.
  EXPECT_THAT(board.UpdateLog(),
              testing::ContainsRegex("TransType:3, UpdateType:[0-9]+, ForceFlag:1, remote:, user:operator, "
                                     "password:\\*\\*\\*\\*\\*\\*\n"));
}

// ------------------------------------------------------------ the product executable

TEST(ProductOnBoard, WithoutArgumentsPrintsUsageAndFails) {
  board::Board board;
  board::RunResult run = board.Run({kTool});
  EXPECT_EQ(run.status, 255);
  EXPECT_THAT(run.out, HasSubstr("Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n"));
  // A call that ends in the usage text must not create the log; the help test below expects the
  // same.
  EXPECT_FALSE(board.Exists("/var/runtime/log/update.log"));
}

TEST(ProductOnBoard, HelpPrintsUsageAndSucceeds) {
  board::Board board;
  board::RunResult run = board.Run({kTool, "-h"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, StartsWith("Update v2.01\n"));
  EXPECT_THAT(run.out, HasSubstr("        -help     print help\n"));
  EXPECT_FALSE(board.Exists("/var/runtime/log/update.log"));
}

TEST(ProductOnBoard, RelocatesItselfIntoTmpAndRebootsTheBoardAfterAFailedUpdate) {
  // No package in the folder: the update fails after the tool has moved itself to
  // "/tmp/memupdate" (it finds its own path through /proc/self/exe of the board).
  board::Board board;
  // Creates the folder but leaves it empty, which is what makes the update fail.
  board.MakeDirectory("/tmp/pkg");
  board::RunResult run = board.Run({kTool, "-local", "/tmp/pkg", "all", "-w"});
  EXPECT_NE(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr(kUpdateFailed));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole executables, as
  // EXPECT_EQ would.
  EXPECT_TRUE(board.ReadFile("/tmp/memupdate") == board.ReadFile(kTool));
  // The same signs as in ExpectRebooted, spelled out because this test has no Lifecycle fixture,
  // whose constructor would replace the product with the probe.
  EXPECT_EQ(board.TermSignalsToInit(), 3);
  EXPECT_EQ(board.ResetHook(), "r");
}

}  // namespace
