#include "frame/shell_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include "frame/shell_quote.h"
#include "support/fake_platform.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

namespace frame {
namespace {

// These tests run harmless commands for real, inside a private temporary folder.
class RunnerTest : public ::testing::Test {
 protected:
  std::string Read(const std::string& name) const { return testing_support::ReadFileText(dir_ + "/" + name); }
  bool Exists(const std::string& name) const { return access((dir_ + "/" + name).c_str(), F_OK) == 0; }
  testing_support::ScratchDir scratch_;
  const std::string dir_ = scratch_.path();
};

TEST_F(RunnerTest, ShellResultIsTheExitStatusOrTheSignal) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(RunShellCommand("exit 3"), 3);
  EXPECT_EQ(RunShellCommand("true"), 0);
  // 127 is the shell's own status for a command it cannot find. The redirection only hides the
  // shell's complaint.
  EXPECT_EQ(RunShellCommand("no-such-command-here 2>/dev/null"), 127);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  ::testing::internal::CaptureStdout();
  // The result is the signal number here and the exit status above, so the number alone does not
  // tell them apart. Only the console message does.
  EXPECT_EQ(RunShellCommand("kill -9 $$"), 9);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "system: Abnormal signal termination, exit status: 9 cmd: kill -9 $$\n");
  EXPECT_EQ(RunShellCommand(static_cast<const char*>(nullptr)), -1);
}

TEST_F(RunnerTest, AMaskedCommandShowsOnlyItsMaskedText) {
  ::testing::internal::CaptureStdout();
  // The shell ignores what follows the #, so the value is in the command without affecting it. The
  // second text is the one used in messages, and the expected output proves that the first never
  // appears there.
  EXPECT_EQ(RunShellCommand("kill -9 $$ # -p 's3cret'", "kill -9 $$ # -p ******"), 9);
  EXPECT_EQ(RunShellCommand("exit 4 # 's3cret'", "exit 4 # ******"), 4);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "system: Abnormal signal termination, exit status: 9 cmd: kill -9 $$ # -p ******\n");
}

TEST_F(RunnerTest, QuotedValuesStayOneArgumentAndRunNothing) {
  const std::string canary = dir_ + "/canary";
  const std::string values[] = {
      "plain",
      "two words",
      "it's",
      "\"double\"",
      "$(touch " + canary + ")",
      "`touch " + canary + "`",
      "; touch " + canary,
      "a\nb",
      "-rf",
      "'; touch " + canary + "; '",
      "$HOME * ?",
  };
  for (const std::string& value : values) {
    // The shell has no arguments of its own, so "$#" prints 0 and the file must hold the value, a
    // bar and 0. If "two words" were split, printf would use its format twice and write
    // "two|words0|".
    std::string command = "printf '%s|%s' " + ShellQuote(value) + " \"$#\" > " + ShellQuote(dir_ + "/out");
    ASSERT_EQ(RunShellCommand(command), 0) << value;
    EXPECT_EQ(Read("out"), value + "|0") << value;
    // One argument: a script counting its arguments sees exactly one.
    ASSERT_EQ(RunShellCommand("set -- " + ShellQuote(value) + "; test $# -eq 1"), 0) << value;
  }
  // Several values would create this file if the shell ran any part of them.
  EXPECT_FALSE(Exists("canary"));
}

TEST_F(RunnerTest, ArgvRunsTheProgramDirectly) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(RunArgv({"/bin/sh", "-c", "exit 5"}), 5);
  // A signal gives -1 here, where RunShellCommand returns the signal number.
  EXPECT_EQ(RunArgv({"/bin/sh", "-c", "kill -9 $$"}), -1);
  EXPECT_EQ(RunArgv({dir_ + "/missing-program"}), 1);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" killed by signal 9\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Failed to exe cmd No such file or directory\n"), std::string::npos) << out;
}

TEST_F(RunnerTest, CommandLineWordLimits) {
  // A path with a blank reaches the program as one argument.
  std::string spaced = dir_ + "/a b";
  // After -c and the script, "sh" becomes $0 and the path becomes $1. $# does not count $0, so it
  // is 1 only if the path arrives in one piece.
  EXPECT_EQ(RunCommandLine({"/bin/sh", "-c", "test $# -eq 1 && touch \"$1\"", "sh", spaced}), 0);
  EXPECT_TRUE(Exists("a b"));

  // Thirty words including the program are accepted. The next one has index 30, and the message
  // reports that index with its length of 3.
  std::vector<std::string> words{"/bin/true"};
  while (words.size() < 30) words.push_back("x");
  EXPECT_EQ(RunCommandLine(words), 0);
  words.push_back("y23");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(RunCommandLine(words), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Invalid argument: arg num 30 arg len 3\n");

  // A word may have up to 63 characters. The refusal of 64 names index 1, as the program itself is
  // word 0.
  EXPECT_EQ(RunCommandLine({"/bin/true", std::string(63, 'w')}), 0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(RunCommandLine({"/bin/true", std::string(64, 'w')}), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Invalid argument: arg num 1 arg len 64\n");
}

TEST_F(RunnerTest, CommandLineTextLimit) {
  // "/bin/true" and eight words of 56 characters: 9 + 8 * 57 = 465; the last word sets the total.
  auto words_of_length = [](std::size_t total) {
    std::vector<std::string> words{"/bin/true"};
    std::size_t length = 9;
    // Adds 63-character words until the rest fits in one last word. For a total of 511 the length
    // goes from 9 to 457 in seven steps, and the last word gets 511 - 457 - 1 = 53 characters.
    // Word count and word length stay within their own limits, so only the total is tested.
    while (length + 1 + 63 < total) {
      words.push_back(std::string(63, 'a'));
      length += 64;
    }
    words.push_back(std::string(total - length - 1, 'b'));
    return words;
  };
  std::vector<std::string> fits = words_of_length(511);
  ASSERT_EQ(JoinWords(fits).size(), 511u);
  EXPECT_EQ(RunCommandLine(fits), 0);
  std::vector<std::string> too_long = words_of_length(512);
  ASSERT_EQ(JoinWords(too_long).size(), 512u);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(RunCommandLine(too_long), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Invalid argument: cmd len 512\n");
}

TEST(ShellInterruptsTest, ConcurrentCommandsRestoreTheInterruptDispositions) {
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  // If the signal were ignored from the start, the comparison at the end would prove nothing.
  ASSERT_NE(before.sa_handler, SIG_IGN);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // Signal dispositions belong to the whole process. If one command saved the "ignore" set by
    // another as the value to restore, SIGINT would stay ignored after all of them had ended.
    threads.emplace_back([] {
      for (int i = 0; i < 20; ++i) RunShellCommand("true");
    });
  }
  for (std::thread& thread : threads) thread.join();
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  sigaction(SIGQUIT, nullptr, &after);
  EXPECT_NE(after.sa_handler, SIG_IGN);
}

TEST(CountPidTest, CountsTheIdsThatPidofPrints) {
  testing_support::FakeProcesses processes;
  platform::ScopedProcesses scoped(&processes);
  testing_support::FakeFileSystem files;  // the scratch file is claimed, not made
  platform::ScopedFileSystem scoped_files(&files);
  processes.pipe_lines["cat /tmp/psResult"] = "812 640\n";
  EXPECT_EQ(FUNC_CountPid("/tmp/memupdate"), 2);
  EXPECT_EQ(processes.shell_commands.front(), "pidof '/tmp/memupdate' > /tmp/psResult");
  EXPECT_EQ(processes.shell_commands.back(), "rm -rf /tmp/psResult");

  processes.pipe_lines["cat /tmp/psResult"] = "812\n";
  EXPECT_EQ(FUNC_CountPid("update"), 1);

  processes.pipe_lines.clear();
  EXPECT_EQ(FUNC_CountPid("update"), -1);  // no line: nothing found
  EXPECT_EQ(FUNC_CountPid(nullptr), -1);
}

TEST(CountPidTest, ANameThatDoesNotFitIsRefusedUnrun) {
  testing_support::FakeProcesses processes;
  platform::ScopedProcesses scoped(&processes);
  testing_support::FakeFileSystem files;  // the scratch file is claimed, not made
  platform::ScopedFileSystem scoped_files(&files);
  // "pidof '" + name + "' > /tmp/psResult" must fit 255 characters.
  std::string fits(255 - 24, 'n');
  processes.pipe_lines["cat /tmp/psResult"] = "1\n";
  EXPECT_EQ(FUNC_CountPid(fits.c_str()), 1);
  processes.shell_commands.clear();
  std::string too_long(256 - 24, 'n');
  EXPECT_EQ(FUNC_CountPid(too_long.c_str()), -1);
  EXPECT_TRUE(processes.shell_commands.empty());
}

TEST(ShellQuoteTest, QuotesEveryValueAsOneWord) {
  // Without the quotes an empty value would vanish from the command line, and the words after it
  // would move up.
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("abc"), "'abc'");
  // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
  // is added, and the quoting is opened again.
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote("$(x)"), "'$(x)'");
}

}  // namespace
}  // namespace frame
