#include "acquisition/transfers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "frame/shell_quote.h"
#include "frame/status.h"
#include "frame/update_request.h"
#include "frame/update_types.h"
#include "platform/file.h"
#include "unit/acquisition/run_capture.h"

namespace acquisition {
namespace {

using acquisition_test::RunCapture;

// Values that a shell would treat as code or split into words if they were not
// quoted.
struct HostileValue {
  const char* name;
  const char* value;
  // The value inside single quotes. An inner single quote closes the string, adds an escaped quote
  // and opens it again, so it's becomes 'it'\''s'; the other characters need no escape there.
  const char* quoted;
};
// The last row mixes a space, both quotes, a semicolon and both forms of substitution, so an
// escape that handles each alone but not together fails there.
constexpr HostileValue kHostileValues[] = {
    {"plain", "admin", "'admin'"},
    {"space", "my user", "'my user'"},
    {"single quote", "it's", "'it'\\''s'"},
    {"double quote", "say \"hi\"", "'say \"hi\"'"},
    {"semicolon", "a;touch /x", "'a;touch /x'"},
    {"command substitution", "$(reboot)", "'$(reboot)'"},
    {"backticks", "`reboot`", "'`reboot`'"},
    {"everything", "p w'\";$(id)`id`", "'p w'\\''\";$(id)`id`'"},
};

TEST(TransferCommandLineTest, TftpLineQuotesEveryRequestValue) {
  // Distinct values fix which argument lands where: the address is passed first but follows the
  // file in the line. The loop below passes one value for both and could not show a swap.
  EXPECT_EQ(TftpCommandLine("192.168.1.10", "Program.bin"),
            "mkdir -p /tmp; tftp -g -r 'Program.bin' -l /tmp/Program.bin '192.168.1.10' -b 8192 "
            "2>>/var/log/update.log");
  for (const HostileValue& hostile : kHostileValues) {
    SCOPED_TRACE(hostile.name);
    EXPECT_EQ(TftpCommandLine(hostile.value, hostile.value), std::string("mkdir -p /tmp; tftp -g -r ") +
                                                                 hostile.quoted + " -l /tmp/Program.bin " +
                                                                 hostile.quoted + " -b 8192 2>>/var/log/update.log");
  }
}

TEST(TransferCommandLineTest, FtpLineQuotesEveryRequestValueAndMasksThePassword) {
  EXPECT_EQ(FtpCommandLine("10.0.0.2", "admin", "plumb", "fw/Program.bin", false),
            "mkdir -p /tmp; ftpget -u 'admin' -p 'plumb' -- '10.0.0.2' /tmp/Program.bin 'fw/Program.bin' "
            "2>>/var/log/update.log");
  EXPECT_EQ(FtpCommandLine("10.0.0.2", "admin", "plumb", "fw/Program.bin", true),
            "mkdir -p /tmp; ftpget -u 'admin' -p ****** -- '10.0.0.2' /tmp/Program.bin 'fw/Program.bin' "
            "2>>/var/log/update.log");
  for (const HostileValue& hostile : kHostileValues) {
    SCOPED_TRACE(hostile.name);
    const std::string q = hostile.quoted;
    EXPECT_EQ(FtpCommandLine(hostile.value, hostile.value, hostile.value, hostile.value, false),
              "mkdir -p /tmp; ftpget -u " + q + " -p " + q + " -- " + q + " /tmp/Program.bin " + q +
                  " 2>>/var/log/update.log");
    EXPECT_EQ(
        FtpCommandLine(hostile.value, hostile.value, hostile.value, hostile.value, true),
        "mkdir -p /tmp; ftpget -u " + q + " -p ****** -- " + q + " /tmp/Program.bin " + q + " 2>>/var/log/update.log");
  }
}

// The words a real shell makes of the argument part of the ftp line (the program
// replaced by printf, the redirection dropped): each value arrives as typed, as
// one word, and nothing in it runs.
std::vector<std::string> ShellWordsOf(std::string line) {
  const std::string program = "mkdir -p /tmp; ftpget ";
  const std::string redirect = " 2>>/var/log/update.log";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // Both ends are checked because the cut below goes by length and does not look at what it
  // removes.
  EXPECT_EQ(line.rfind(program, 0), 0U);
  EXPECT_EQ(line.substr(line.size() - redirect.size()), redirect);
  // The shell's printf repeats its format for each argument, so every word comes out followed by a
  // NUL. No argument can contain a NUL, so words holding spaces or quotes still separate without
  // doubt.
  line = "printf '%s\\000' " + line.substr(program.size(), line.size() - program.size() - redirect.size());
  platform::UniquePipe pipe(::popen(line.c_str(), "r"));
  EXPECT_TRUE(pipe);
  std::string output;
  // Chunks are appended by byte count, since the NUL separators in them would end a C string
  // early.
  std::array<char, 256> chunk{};
  size_t n = 0;
  while (pipe && (n = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0) output.append(chunk.data(), n);
  std::vector<std::string> words;
  size_t start = 0;
  // Each NUL closes one word, so an empty word would be kept as well. For "-u", NUL, "u x", NUL
  // the ends are found at 2 and 6, and the search from 7 finds nothing and stops.
  for (size_t end; (end = output.find('\0', start)) != std::string::npos; start = end + 1) {
    words.push_back(output.substr(start, end - start));
  }
  return words;
}

TEST(TransferCommandLineTest, AShellSeesEachValueAsOneWordExactlyAsTyped) {
  for (const HostileValue& hostile : kHostileValues) {
    SCOPED_TRACE(hostile.name);
    const std::string user = std::string("u ") + hostile.value;
    const std::string password = std::string(hostile.value) + " p";
    const std::string remote = std::string("dir ") + hostile.value + "/Program.bin";
    std::vector<std::string> words =
        ShellWordsOf(FtpCommandLine("10.0.0.2", user.c_str(), password.c_str(), remote.c_str(), false));
    EXPECT_EQ(words,
              (std::vector<std::string>{"-u", user, "-p", password, "--", "10.0.0.2", "/tmp/Program.bin", remote}));
  }
}

class FetchPackageTest : public RunCapture {
 protected:
  // Fills address, user and password whatever the kind. The password holds a space, so it reaches
  // the client whole only when quoted. The package path is not set here; each test hands it to
  // FetchPackage.
  frame::UpdateRequest Request(uint16_t trans_type) {
    frame::UpdateRequest request;
    request.TransType = trans_type;
    frame::CopyBounded(request.RemoteAddr, "192.168.1.10");
    frame::CopyBounded(request.UserName, "admin");
    frame::CopyBounded(request.Password, "s3cr3t pw");
    return request;
  }
};

// The failure of a download may hold two messages (the transfer's time limit, then
// libcurl's code): each is a log line of its own, and the two lines every failed
// download ends with follow.
TEST_F(FetchPackageTest, AFailedDownloadIsReportedMessageByMessage) {
  const struct {
    int code;
    const char* words;
    std::vector<std::string> messages;
  } cases[] = {
      {kFetchTransferFailed,
       "Transfer took longer than 3600 seconds.\nFail to call curl_easy_perform, err:28",
       {"Transfer took longer than 3600 seconds.\n", "Fail to call curl_easy_perform, err:28"}},
      {kFetchTooSmall, "File too small, maybe no file on website.", {"File too small, maybe no file on website."}},
      {frame::kResultFailed, "Fail to open file\n", {"Fail to open file\n"}},
  };
  std::string console;
  std::vector<std::string> messages;
  for (const auto& c : cases) {
    EXPECT_EQ(ReportDownloadFailure(frame::Status::Failure(c.code, c.words)), c.code) << c.words;
    console += c.words + std::string("download version failed.\nGet remote bin file failed.\n");
    messages.insert(messages.end(), c.messages.begin(), c.messages.end());
    messages.insert(messages.end(), {"download version failed.\n", "Get remote bin file failed.\n"});
  }
  EXPECT_EQ(Console(), console);
  const std::string log = Log();
  std::size_t lines = 0;
  for (std::size_t at = log.find("[update.c "); at != std::string::npos; at = log.find("[update.c ", at + 1)) ++lines;
  EXPECT_EQ(lines, messages.size()) << log;
  std::size_t at = 0;
  for (const std::string& message : messages) {
    const std::size_t found = log.find("]" + message, at);
    ASSERT_NE(found, std::string::npos) << "not a line of its own, or out of order: " << message << "\n" << log;
    at = found + message.size();
  }
}

TEST_F(FetchPackageTest, LocalKindsRunNothing) {
  // Nothing is cleared between the two kinds, so the empty lists below speak for both.
  for (uint16_t kind : {frame::kTransNone, frame::kTransLocal}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(FetchPackage(Request(kind), "/mnt/usb/Program.bin"), 0);
  }
  EXPECT_TRUE(processes_.shell_commands.empty());
  EXPECT_TRUE(processes_.argv_commands.empty());
  EXPECT_TRUE(processes_.system_calls.empty());
  EXPECT_TRUE(clock_.sleeps.empty());
  EXPECT_EQ(Console(), "");
  EXPECT_EQ(Log(), "");
}

TEST_F(FetchPackageTest, TftpKindsRunTheTftpLineOnceWhenItSucceeds) {
  for (uint16_t kind : {frame::kTransTftp, frame::kTransTftpAlt}) {
    SCOPED_TRACE(kind);
    // Cleared so that each kind is compared with its own single command. The console is not
    // cleared and therefore shows the two messages twice.
    processes_.shell_commands.clear();
    EXPECT_EQ(FetchPackage(Request(kind), "Program.bin"), 0);
    EXPECT_EQ(processes_.shell_commands, std::vector<std::string>{TftpCommandLine("192.168.1.10", "Program.bin")});
  }
  EXPECT_TRUE(clock_.sleeps.empty());
  EXPECT_EQ(Console(), "loading Program.bin....\ndone!\nloading Program.bin....\ndone!\n");
  const std::string log = Log();
  // The match runs from the bracket that ends the log prefix to the newline, which fixes the whole
  // message but leaves time and source position open.
  EXPECT_NE(log.find("]loading cmd: " + TftpCommandLine("192.168.1.10", "Program.bin") + "\n"), std::string::npos)
      << log;
}

TEST_F(FetchPackageTest, ThreeFailedAttemptsOneSecondApartThenMinusOne) {
  const std::string line = TftpCommandLine("192.168.1.10", "Program.bin");
  processes_.shell_exit[line] = {1};
  EXPECT_EQ(FetchPackage(Request(frame::kTransTftp), "Program.bin"), -1);
  EXPECT_EQ(processes_.shell_commands, (std::vector<std::string>{line, line, line}));
  EXPECT_EQ(clock_.sleeps, (std::vector<unsigned>{1000, 1000, 1000}));
  EXPECT_EQ(Console(), "loading Program.bin....\nload bin file failed! please try again!\n");
  // Each attempt writes into a file of the tool's own; a failed fetch leaves none.
  EXPECT_EQ(files_.claimed_files, std::vector<std::string>(3, "/tmp/Program.bin"));
  EXPECT_EQ(files_.removed_files, std::vector<std::string>{"/tmp/Program.bin"});
}

// The package's path cannot be made a file of the tool's own (a link planted there
// keeps coming back): the client never runs.
class UnclaimableFile : public testing_support::FakeFileSystem {
 public:
  // Records the path before refusing, so that the test can count the attempts.
  int ClaimFile(const char* path) override {
    claimed_files.emplace_back(path);
    return -1;
  }
};

TEST_F(FetchPackageTest, AClientNeverWritesAFileThatIsNotTheTools) {
  UnclaimableFile files;
  platform::ScopedFileSystem scoped(&files);
  EXPECT_EQ(FetchPackage(Request(frame::kTransTftp), "Program.bin"), -1);
  EXPECT_TRUE(processes_.shell_commands.empty());
  EXPECT_EQ(files.claimed_files.size(), 3U);
  EXPECT_EQ(Console(),
            "loading Program.bin....\nFail to open file\nFail to open file\nFail to open file\nload bin file failed! "
            "please try again!\n");
}

TEST_F(FetchPackageTest, ALaterAttemptThatSucceedsEndsTheRetries) {
  const std::string line = FtpCommandLine("192.168.1.10", "admin", "s3cr3t pw", "Program.bin", false);
  processes_.shell_exit[line] = {1, 0};
  EXPECT_EQ(FetchPackage(Request(frame::kTransFtp), "Program.bin"), 0);
  EXPECT_EQ(processes_.shell_commands, (std::vector<std::string>{line, line}));
  EXPECT_EQ(clock_.sleeps, (std::vector<unsigned>{1000}));
  EXPECT_EQ(Console(), "loading Program.bin....\ndone!\n");
  EXPECT_TRUE(files_.removed_files.empty());
}

TEST_F(FetchPackageTest, FtpPasswordReachesTheCommandButNeverTheLogOrConsole) {
  frame::UpdateRequest request = Request(frame::kTransFtp);
  frame::CopyBounded(request.UserName, "o'neil; $(id)");
  frame::CopyBounded(request.Password, "pa ss'`id`;$(x)");
  const std::string line =
      FtpCommandLine(request.RemoteAddr, request.UserName, request.Password, "fw/Program.bin", false);
  // All attempts fail, so the failure messages are searched for the password as well.
  processes_.shell_exit[line] = {1};
  EXPECT_EQ(FetchPackage(request, "fw/Program.bin"), -1);
  ASSERT_EQ(processes_.shell_commands.size(), 3U);
  EXPECT_EQ(processes_.shell_commands[0], line);
  // Shows that the line run does carry the password; without this the searches below could pass
  // for want of anything to find.
  EXPECT_NE(line.find(frame::ShellQuote(request.Password)), std::string::npos);

  const std::string log = Log();
  const std::string console = Console();
  EXPECT_NE(
      log.find("]loading cmd: " +
               FtpCommandLine(request.RemoteAddr, request.UserName, request.Password, "fw/Program.bin", true) + "\n"),
      std::string::npos)
      << log;
  // These first five characters hold no single quote, so quoting leaves them unchanged and the
  // search would catch the password raw or quoted.
  EXPECT_EQ(log.find("pa ss"), std::string::npos) << log;
  EXPECT_EQ(console.find("pa ss"), std::string::npos) << console;
}

// A shell that cannot be started, or that is killed, is reported with the line
// shown in the log: the masked one.
class BrokenShell : public testing_support::FakeProcesses {
 public:
  // Takes one raw wait status per call. The list must not be empty, since RunShell reads its
  // front.
  explicit BrokenShell(std::vector<int> statuses) : statuses_(std::move(statuses)) {}
  int RunShell(const char* text, int* error) override {
    shell_commands.emplace_back(text);
    *error = ENOMEM;
    int status = statuses_.front();
    // The last status is kept and answers all later calls.
    if (statuses_.size() > 1) statuses_.erase(statuses_.begin());
    return status;
  }

 private:
  std::vector<int> statuses_;
};

TEST_F(FetchPackageTest, ShellFailureMessagesShowTheMaskedLine) {
  // -1: no shell; 9: killed by SIGKILL; 0x137f: stopped by SIGSTOP.
  BrokenShell broken({-1, 9, 0x137f});
  platform::ScopedProcesses scoped(&broken);
  frame::UpdateRequest request = Request(frame::kTransFtp);
  EXPECT_EQ(FetchPackage(request, "Program.bin"), -1);
  EXPECT_EQ(broken.shell_commands.size(), 3U);
  const std::string masked =
      FtpCommandLine(request.RemoteAddr, request.UserName, request.Password, "Program.bin", true);
  const std::string console = Console();
  EXPECT_NE(console.find("system: Failed to execute " + masked + " error-"), std::string::npos) << console;
  // In a wait status the low seven bits hold the terminating signal, so 9 is reported as 9.
  EXPECT_NE(console.find("system: Abnormal signal termination, exit status: 9 cmd: " + masked + "\n"),
            std::string::npos)
      << console;
  // A low byte of 0x7f marks a stopped process and the next byte is the signal: 0x13 is 19.
  EXPECT_NE(console.find("system: Process stopped, signal number: 19 cmd: " + masked + "\n"), std::string::npos)
      << console;
  EXPECT_EQ(console.find("s3cr3t"), std::string::npos) << console;
  EXPECT_EQ(Log().find("s3cr3t"), std::string::npos);
}

TEST_F(FetchPackageTest, FetchTakesTheRequestValues) {
  frame::UpdateRequest request = Request(frame::kTransFtp);
  frame::CopyBounded(request.RemoteAddr, "10.1.2.3");
  frame::CopyBounded(request.UserName, "service");
  frame::CopyBounded(request.Password, "x");
  // The path goes to the client with its directories as the remote name, while the local file
  // stays /tmp/Program.bin.
  EXPECT_EQ(FetchPackage(request, "/srv/fw/Program.bin"), 0);
  EXPECT_EQ(processes_.shell_commands,
            std::vector<std::string>{FtpCommandLine("10.1.2.3", "service", "x", "/srv/fw/Program.bin", false)});
}

}  // namespace
}  // namespace acquisition
