// Package transfers and the package head on the simulated board, against real
// tftp, ftp and HTTP/HTTPS servers. The probe runs FetchPackage or ReadPackageHead
// of a request parsed from the update tool's own words, at the board's real paths.

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/host_util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Random packages (every byte position matters), and keys and packages made on
// this machine.
using board::HostCommand;
using board::RandomBytes;

// The tests that go through a shell spell this path out again in their scripts, so a change here
// has to be made there too.
constexpr const char* kProbe = "/usr/bin/transfer_probe";
// A path as the board sees it, and the place where each fetch leaves the package. Checks made with
// host tools need it mapped through HostPath first.
constexpr const char* kPackage = "/tmp/Program.bin";

// Tests hand the update tool's words to Probe and compare its output with ResultLine, then look at
// the files, logs and server records left on the board. The derived fixtures add a URL request, a
// longer time limit, or keys and a package builder.
class TransfersScenario : public ::testing::Test {
 protected:
  // A skip here ends only this function and keeps the test body from running. A derived SetUp that
  // calls this one carries on after the call, so it must ask IsSkipped() before doing work that
  // needs the probe.
  void SetUp() override {
#ifndef TRANSFER_PROBE_BINARY
    GTEST_SKIP() << "built without the transfer probe";
#else
    board_.InstallProgram(kProbe, TRANSFER_PROBE_BINARY);
#endif
  }

  // Runs the probe with the update tool's words; its output ends with the code.
  board::RunResult Probe(const std::string& mode, const std::vector<std::string>& words) {
    // Each word stays a separate argument, so a path with a space such as "fw dir" reaches the
    // request parser in one piece.
    std::vector<std::string> args{kProbe, mode};
    args.insert(args.end(), words.begin(), words.end());
    return board_.Run(args);
  }
  // The probe exits with 0 once the step has run, even when the step failed, so the step's own
  // code has to be read from this line. The closing newline keeps a code from matching the start
  // of a longer one.
  static std::string ResultLine(int code) {
    return "probe result: " + std::to_string(code) + "\n";
  }

  // Joins the tool's own log with the file that collects the stderr of the tftp and ftp commands.
  // A missing file counts as empty, so a check that a secret is absent passes on it too.
  std::string AllLogs() const {
    return board_.UpdateLog() + board_.ReadFile("/var/log/update.log").value_or("");
  }

  // GoogleTest builds a new fixture object for each test, so servers, files and logs never carry
  // over from one test to the next.
  board::Board board_;
};

// ---------------------------------------------------------------- tftp and ftp

TEST_F(TransfersScenario, TftpFetchesThePackageWhole) {
  const std::string package = RandomBytes(300000, 1);
  board_.ServeTftp("Program.bin", package);
  board::RunResult run = Probe("fetch", {"-tftp", "127.0.0.1", "all"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The whole output is compared, so one extra or missing message fails the test. Most of the
  // other successful tftp and ftp fetches are held to the same text.
  EXPECT_EQ(run.out, "loading Program.bin....\ndone!\n" + ResultLine(0));
  EXPECT_EQ(board_.ReadFile(kPackage), package);
  EXPECT_THAT(board_.UpdateLog(),
              HasSubstr("]loading cmd: mkdir -p /tmp; tftp -g -r 'Program.bin' -l /tmp/Program.bin '127.0.0.1' -b "
                        "8192 2>>/var/log/update.log\n"));
}

TEST_F(TransfersScenario, TftpDoesNotFollowALinkPlantedAtThePackage) {
  const std::string package = RandomBytes(30000, 8);
  board_.ServeTftp("Program.bin", package);
  board_.WriteFile("/etc/precious", "kept");
  // The target is written as the board sees it, while the link itself is created through its host
  // path.
  ASSERT_EQ(HostCommand("ln -s /etc/precious " + board_.HostPath(kPackage)), 0);
  board::RunResult run = Probe("fetch", {"-tftp", "127.0.0.1", "all"});
  EXPECT_EQ(run.out, "loading Program.bin....\ndone!\n" + ResultLine(0)) << run.err;
  EXPECT_EQ(board_.ReadFile("/etc/precious"), "kept");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing thousands of random bytes.
  EXPECT_TRUE(board_.ReadFile(kPackage) == package);
  // is_symlink looks at the entry itself and does not follow it. Together with the content check
  // it shows that the link was replaced by a regular file.
  EXPECT_FALSE(std::filesystem::is_symlink(board_.HostPath(kPackage)));
}

TEST_F(TransfersScenario, FtpFetchesThePackageFromTheServerPath) {
  const std::string package = RandomBytes(200000, 2);
  board_.ServeFtp("fw dir/Program.bin", package).FtpAccount("admin", "plumb");
  // No user or password is given, so the login works only if the request's defaults equal the
  // account set up above.
  board::RunResult run = Probe("fetch", {"-ftp", "127.0.0.1", "all", "-path", "fw dir"});
  EXPECT_EQ(run.out, "loading Program.bin....\ndone!\n" + ResultLine(0)) << run.err;
  EXPECT_EQ(board_.ReadFile(kPackage), package);
  EXPECT_THAT(board_.UpdateLog(), HasSubstr("]loading cmd: mkdir -p /tmp; ftpget -u 'admin' -p ****** -- '127.0.0.1' "
                                            "/tmp/Program.bin 'fw dir/Program.bin' 2>>/var/log/update.log\n"));
  // The command line in the log carries asterisks in place of the password. This check widens that
  // to both logs and to the probe's stdout and stderr.
  EXPECT_THAT(AllLogs() + run.out + run.err, Not(HasSubstr("plumb")));
}

TEST_F(TransfersScenario, AnFtpServerPathThatBeginsWithADashIsAPath) {
  const std::string package = RandomBytes(20000, 3);
  board_.ServeFtp("-x/Program.bin", package).FtpAccount("admin", "plumb");
  // The dash has to survive twice: the request parser must take "-x" as the value of -path, and
  // the "--" in the ftpget command must stop "-x/Program.bin" from being read as options.
  board::RunResult run = Probe("fetch", {"-ftp", "127.0.0.1", "all", "-path", "-x"});
  EXPECT_EQ(run.out, "loading Program.bin....\ndone!\n" + ResultLine(0)) << run.err;
  EXPECT_TRUE(board_.ReadFile(kPackage) == package);
}

TEST_F(TransfersScenario, UnreachableFtpServerIsTriedThreeTimesOneSecondApart) {
  // No server listens: every attempt fails at once, the pauses make the time.
  const auto start = std::chrono::steady_clock::now();
  board::RunResult run = Probe("fetch", {"-ftp", "127.0.0.1", "all"});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(run.out, "loading Program.bin....\nload bin file failed! please try again!\n" + ResultLine(-1));
  const std::string errors = board_.ReadFile("/var/log/update.log").value_or("");
  // Each failed attempt leaves one line in this file, so the number of newlines is the number of
  // attempts.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 3) << errors;
  EXPECT_THAT(errors, HasSubstr("Connection refused"));
  // Three seconds for three attempts means that a pause follows the last attempt as well; pauses
  // only between attempts would add up to two.
  EXPECT_GE(seconds, 3.0);
  EXPECT_LT(seconds, 15.0);
  EXPECT_FALSE(board_.Exists(kPackage));
}

TEST_F(TransfersScenario, UnreachableTftpServerIsTriedThreeTimes) {
  // TFTP runs over UDP and has no connection that is refused at once, so three attempts can take
  // much longer than with ftp. For the same reason the elapsed time is not checked here.
  board_.Timeout(110);
  board::RunResult run = Probe("fetch", {"-tftp", "127.0.0.1", "all"});
  EXPECT_EQ(run.out, "loading Program.bin....\nload bin file failed! please try again!\n" + ResultLine(-1));
  const std::string errors = board_.ReadFile("/var/log/update.log").value_or("");
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 3) << errors;
}

TEST_F(TransfersScenario, WrongFtpPasswordFailsAndIsNeverShown) {
  board_.ServeFtp("Program.bin", RandomBytes(20000, 3)).FtpAccount("admin", "right-one");
  board::RunResult run = Probe("fetch", {"-ftp", "127.0.0.1", "all", "-p", "wrong-one"});
  EXPECT_EQ(run.out, "loading Program.bin....\nload bin file failed! please try again!\n" + ResultLine(-1));
  const std::string errors = board_.ReadFile("/var/log/update.log").value_or("");
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 3) << errors;
  // 530 is the FTP reply for a failed login. It shows that the server was reached and turned the
  // password down, which a connection error would not.
  EXPECT_THAT(errors, HasSubstr("530"));
  EXPECT_THAT(AllLogs() + run.out + run.err, Not(HasSubstr("wrong-one")));
}

TEST_F(TransfersScenario, HostileUserAndPasswordReachTheServerAsTypedAndRunNothing) {
  // Both within the 31 characters of the request fields.
  const std::string user = "u s'e\";$(touch /x1)`touch /x2`";
  const std::string password = "p w'\"; touch /x3 $(touch /x4)`";
  // Both words are 30 characters long. One beyond the field size would put the limit to the test
  // and not the quoting.
  ASSERT_LE(user.size(), 31U);
  ASSERT_LE(password.size(), 31U);
  const std::string package = RandomBytes(50000, 4);
  board_.ServeFtp("Program.bin", package).FtpAccount(user, password);
  board::RunResult run = Probe("fetch", {"-ftp", "127.0.0.1", "all", "-u", user, "-p", password});
  EXPECT_EQ(run.out, "loading Program.bin....\ndone!\n" + ResultLine(0)) << run.err;
  EXPECT_EQ(board_.ReadFile(kPackage), package);
  // Each embedded command would create a file of its own, so a file found here tells which word,
  // and which form of substitution, was run by a shell.
  for (const char* path : {"/x1", "/x2", "/x3", "/x4", "/tmp/x1", "/tmp/x3"}) EXPECT_FALSE(board_.Exists(path)) << path;
  // Inside single quotes the shell takes everything literally except the quote itself, which is
  // written as '\'': close, escaped quote, reopen. So s'e becomes s'\''e, and the $(...) and
  // backticks stay plain text.
  EXPECT_THAT(board_.UpdateLog(),
              HasSubstr("ftpget -u 'u s'\\''e\";$(touch /x1)`touch /x2`' -p ****** -- '127.0.0.1'"));
  // The password is searched for in pieces, because quoting would change it at its single quote
  // and a search for the whole word would miss the quoted form. This piece matches both forms.
  EXPECT_THAT(AllLogs() + run.out + run.err, Not(HasSubstr("p w'")));
  EXPECT_THAT(AllLogs(), Not(HasSubstr("touch /x3")));
}

// ---------------------------------------------------------------- HTTP

class HttpScenario : public TransfersScenario {
 protected:
  // A URL request is silent on success: apart from the result line the probe prints nothing,
  // unlike the "loading" and "done!" lines of tftp and ftp.
  board::RunResult Fetch(const std::string& url) { return Probe("fetch", {"-mycloud", url, "all"}); }
  // What the failure exit prints after the cause.
  static constexpr const char* kFailureExit = "download version failed.\nGet remote bin file failed.\n";
};

TEST_F(HttpScenario, DownloadSucceedsWithStatusZeroAndARisingProgressFile) {
  const std::string package = RandomBytes(400000, 5);
  // The rate slows the transfer down so that the loop below, which reads the progress file every
  // 0.1 seconds, sees several values before the probe ends.
  board_.Http().Serve("fw/Program.bin", package).Rate("/fw/Program.bin", 160000);
  // The probe in the background; the progress file sampled while it runs.
  board::RunResult run = board_.Shell(
      "/usr/bin/transfer_probe fetch -mycloud http://127.0.0.1/fw/Program.bin all >/tmp/probe.out 2>&1 &\n"
      "while kill -0 $! 2>/dev/null; do cat /tmp/update_rate.log 2>/dev/null; echo; sleep 0.1; done\n"
      "cat /tmp/probe.out\n");
  EXPECT_THAT(run.out, HasSubstr(ResultLine(0))) << run.out << run.err;
  EXPECT_EQ(board_.ReadFile(kPackage), package);
  EXPECT_EQ(board_.DownloadStatusFile(), "Stat:0,DownladRate:100");
  // A finished download stands at 100 in the status file but at only 50 in the progress file.
  EXPECT_EQ(board_.ProgressFile(), "50");

  std::vector<int> samples;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    // Only lines made up entirely of digits are samples. This drops the blank lines from reads
    // that found nothing, and the probe's own output, whose result line contains letters.
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) samples.push_back(std::stoi(line));
  }
  // Must stop the test when nothing was sampled, since front() on an empty vector is undefined.
  ASSERT_FALSE(samples.empty()) << run.out;
  EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end())) << run.out;
  // Repeated samples are fine for the sorted check, so four different values are asked for to rule
  // out a file that jumps straight from start to end.
  EXPECT_GE(std::set<int>(samples.begin(), samples.end()).size(), 4U) << run.out;
  EXPECT_LT(samples.front(), 25) << run.out;
  EXPECT_EQ(board_.HttpRequests().size(), 1U);
}

TEST_F(HttpScenario, APackageAlreadyThereIsReplacedByTheOneTheRequestNames) {
  // A file left by an earlier run (a check, say) or put there by anyone is never
  // taken for the package of this request.
  const std::string package = RandomBytes(20000, 6);
  board_.Http().Serve("fw/Program.bin", package);
  board_.WriteFile(kPackage, "already here");
  board::RunResult run = Fetch("http://127.0.0.1/fw/Program.bin");
  EXPECT_EQ(run.out, ResultLine(0)) << run.err;
  EXPECT_TRUE(board_.ReadFile(kPackage) == package);
  // One request shows that the server was asked although a file was there, and the equal content
  // shows that the new bytes were not appended to the 12 old ones.
  EXPECT_EQ(board_.HttpRequests().size(), 1U);
  EXPECT_EQ(board_.DownloadStatusFile(), "Stat:0,DownladRate:100");
}

TEST_F(HttpScenario, AnErrorPageIsNoPackageWhateverItsLength) {
  // A short 404 page is too small; one long enough to pass the minimum length (a
  // captive portal's, say) fails the transfer on its status.
  const struct {
    const char* path;
    std::optional<std::string> body;
    const char* cause;
    int code;
  } cases[] = {
      {"/fw/short.bin", std::nullopt, "Download failed err is[2]\nFile too small, maybe no file on website.", 2},
      {"/fw/long.bin", std::string(20000, 'e'), "Download failed err is[4]\nFail to call curl_easy_perform, err:22", 4},
  };
  // The causes end without a newline because the tool prints none there; the failure exit follows
  // on the same line. In "0/404" the first number is the curl code and the second the HTTP status,
  // and for the long page that status ends up as curl error 22.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    board_.Http().Status(c.path, 404, c.body);
    board::RunResult run = Fetch(std::string("http://127.0.0.1") + c.path);
    EXPECT_EQ(run.out, "Http breakpoint transmission fails. err is 0/404\n" + std::string(c.cause) + kFailureExit +
                           ResultLine(c.code));
    // The failed download is cleared away and the run marked failed.
    EXPECT_FALSE(board_.Exists(kPackage));
    EXPECT_FALSE(board_.DownloadStatusFile());
    // 101 lies beyond the end of a percentage and marks a failed run.
    EXPECT_EQ(board_.ProgressFile(), "101");
  }
}

TEST_F(HttpScenario, APlantedLinkAtThePackageIsNotFollowed) {
  const std::string package = RandomBytes(30000, 9);
  board_.Http().Serve("fw/Program.bin", package);
  board_.WriteFile("/etc/precious", "kept");
  ASSERT_EQ(HostCommand("ln -s /etc/precious " + board_.HostPath(kPackage)), 0);
  // A link to a file is no package already there either.
  board::RunResult run = Fetch("http://127.0.0.1/fw/Program.bin");
  EXPECT_EQ(run.out, ResultLine(0)) << run.err;
  EXPECT_EQ(board_.ReadFile("/etc/precious"), "kept");
  EXPECT_TRUE(board_.ReadFile(kPackage) == package);
  EXPECT_FALSE(std::filesystem::is_symlink(board_.HostPath(kPackage)));
}

TEST_F(HttpScenario, AnOptionThatCannotBeSetFailsTheTransfer) {
#ifdef CURL_OPTION_REFUSAL_LIBRARY
  // An older libcurl that does not know the web-only scheme option: without it a
  // redirect could lead anywhere, so nothing is fetched.
  constexpr const char* kLibrary = "/lib/libcurl_option_refusal.so";
  // The preloaded library is told through the environment which option to refuse, and curl's code
  // for an unknown option is 48. AddressSanitizer expects its runtime to be loaded first and would
  // stop the probe over a preloaded library, so that check is switched off.
  board_.WriteFile(kLibrary, board::ReadHostFile(CURL_OPTION_REFUSAL_LIBRARY).value_or(""), 0755)
      .Env("LD_PRELOAD", kLibrary)
      .Env("UPDATE_REFUSED_CURL_OPTION", std::to_string(static_cast<int>(CURLOPT_PROTOCOLS_STR)))
      .Env("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0");
  board_.Http().Serve("fw/Program.bin", RandomBytes(30000, 10));
  board::RunResult run = Fetch("http://127.0.0.1/fw/Program.bin");
  EXPECT_EQ(run.out,
            "Fail to set CURLOPT_PROTOCOLS_STR, err:48\n"
            "Download failed err is[4]\n"
            "Fail to call curl_easy_perform, err:48" +
                std::string(kFailureExit) + ResultLine(4))
      << run.err;
  // The failure has to come before any traffic; a request seen by the server would mean that the
  // transfer went on without the restriction.
  EXPECT_TRUE(board_.HttpRequests().empty());
  EXPECT_FALSE(board_.Exists(kPackage));
  EXPECT_EQ(board_.ProgressFile(), "101");
#else
  GTEST_SKIP() << "built without the option refusal library";
#endif
}

TEST_F(HttpScenario, NoContentLengthIsTooSmall) {
  // The body is far above the minimum length, so only the missing Content-Length can make it count
  // as too small.
  board_.Http().Serve("fw/Program.bin", RandomBytes(300000, 7)).NoLength("/fw/Program.bin");
  board::RunResult run = Fetch("http://127.0.0.1/fw/Program.bin");
  EXPECT_THAT(run.out, HasSubstr("File too small, maybe no file on website."));
  EXPECT_THAT(run.out, HasSubstr(ResultLine(2)));
}

TEST_F(HttpScenario, TooManyRedirectsFail) {
  board_.Http().Serve("fw/Program.bin", RandomBytes(30000, 8));
  for (int i = 1; i <= 4; ++i) {
    // Builds the chain /r1, /r2, /r3, /r4, /fw/Program.bin. Starting at /r2 takes three redirects
    // and starting at /r1 takes four.
    board_.Http().Redirect("/r" + std::to_string(i), i < 4 ? "/r" + std::to_string(i + 1) : "/fw/Program.bin");
  }
  // Three redirects are followed ...
  board::RunResult three = Fetch("http://127.0.0.1/r2");
  EXPECT_EQ(three.out, ResultLine(0)) << three.err;
  // Without this the package of the first fetch could still be there and blur the check that the
  // failed one leaves nothing.
  board_.Remove(kPackage);
  // ... a fourth is not.
  board::RunResult four = Fetch("http://127.0.0.1/r1");
  // 47 is curl's code for too many redirects.
  EXPECT_THAT(four.out, HasSubstr("Fail to call curl_easy_perform, err:47"));
  EXPECT_THAT(four.out, HasSubstr(ResultLine(4)));
  EXPECT_FALSE(board_.Exists(kPackage));
  EXPECT_FALSE(board_.DownloadStatusFile());
}

TEST_F(HttpScenario, HttpsWithTheTrustedTestCaSucceeds) {
  const std::string package = RandomBytes(100000, 9);
  board_.Http().Serve("fw/Program.bin", package).Https("test");
  board_.TrustTestCa();
  board::RunResult run = Fetch("https://127.0.0.1/fw/Program.bin");
  EXPECT_EQ(run.out, ResultLine(0)) << run.err;
  EXPECT_EQ(board_.ReadFile(kPackage), package);
  // Stops the test before the first record is indexed if the server saw no request.
  ASSERT_EQ(board_.HttpRequests().size(), 1U);
  EXPECT_EQ(board_.HttpRequests()[0].scheme, "https");
}

TEST_F(HttpScenario, AnHttpsRequestIsNeverRedirectedToPlainHttp) {
  // A package really exists at the plain address, so the failure cannot be put down to a missing
  // target.
  board_.Http().Serve("plain/Program.bin", RandomBytes(30000, 12)).Https("test");
  board_.Http().Redirect("/fw/Program.bin", "http://127.0.0.1/plain/Program.bin");
  board_.TrustTestCa();
  board::RunResult run = Fetch("https://127.0.0.1/fw/Program.bin");
  EXPECT_THAT(run.out, HasSubstr("Fail to call curl_easy_perform, err:1"));
  EXPECT_THAT(run.out, HasSubstr(ResultLine(4)));
  EXPECT_FALSE(board_.Exists(kPackage));
  EXPECT_FALSE(board_.DownloadStatusFile());
  for (const board::HttpRequest& request : board_.HttpRequests()) EXPECT_EQ(request.scheme, "https") << request.path;
}

// "/tmp" is RAM on the recorder: a download that does not fit in its free space
// fails, says why, and leaves nothing behind. The board's "/tmp" here is a small
// tmpfs; the package is larger than it, announced or not.
TEST_F(HttpScenario, APackageLargerThanTheFreeSpaceOfTmpFailsClearlyAndLeavesNothing) {
  board_.Http().Serve("fw/Program.bin", RandomBytes(600000, 13));
  // With no length announced, the lack of space can show only while the body arrives. The result
  // must still be 3, not the 2 that a missing length gives when the body fits.
  board_.Http().Serve("fw/unannounced.bin", RandomBytes(600000, 14)).NoLength("/fw/unannounced.bin");
  for (const char* path : {"/fw/Program.bin", "/fw/unannounced.bin"}) {
    SCOPED_TRACE(path);
    // 256k is 262144 bytes, less than half of the package. The "&&" keeps the probe from running
    // if the mount fails, and the listing is taken in the same shell, where the small /tmp is
    // mounted.
    board::RunResult run = board_.Shell(std::string("mount -t tmpfs -o size=256k tmpfs /tmp && "
                                                    "/usr/bin/transfer_probe fetch -mycloud http://127.0.0.1") +
                                        path + " all; ls -A /tmp");
    // The number of free bytes varies, so the message is matched on either side of it.
    EXPECT_THAT(run.out, HasSubstr("Package does not fit in /tmp ("));
    EXPECT_THAT(run.out, HasSubstr(" bytes free), nothing kept.\n"));
    EXPECT_THAT(run.out, HasSubstr(ResultLine(3)));
    // Only the progress file (101, the failed run) is left in /tmp.
    EXPECT_THAT(run.out, HasSubstr(ResultLine(3) + "update_rate.log\n")) << run.out;
  }
}

TEST_F(HttpScenario, HttpsWithAnUntrustedCertificateFails) {
  board_.Http().Serve("fw/Program.bin", RandomBytes(100000, 10)).Https("other");
  board_.TrustTestCa();
  board::RunResult run = Fetch("https://127.0.0.1/fw/Program.bin");
  // 60 is curl's code for a server certificate that cannot be verified.
  EXPECT_THAT(run.out, HasSubstr("Fail to call curl_easy_perform, err:60"));
  EXPECT_THAT(run.out, HasSubstr(ResultLine(4)));
  EXPECT_FALSE(board_.Exists(kPackage));
  // The TLS handshake fails before any HTTP is sent, so the server has no request to record.
  EXPECT_TRUE(board_.HttpRequests().empty());
}

TEST_F(HttpScenario, OnlyWebSchemesAreFetched) {
  // 20000 bytes are enough to pass the minimum length, as the long error page shows, so size
  // cannot be the reason for the refusal.
  board_.WriteFile("/etc/board-secret", RandomBytes(20000, 11));
  board::RunResult file = Fetch("file:///etc/board-secret");
  EXPECT_THAT(file.out, HasSubstr("Fail to call curl_easy_perform, err:1"));
  EXPECT_THAT(file.out, HasSubstr(ResultLine(4)));
  EXPECT_FALSE(board_.Exists(kPackage));

  // Nor through a redirect.
  board_.Http().Redirect("/fw/Program.bin", "file:///etc/board-secret");
  board::RunResult redirected = Fetch("http://127.0.0.1/fw/Program.bin");
  EXPECT_THAT(redirected.out, HasSubstr(ResultLine(4)));
  EXPECT_FALSE(board_.Exists(kPackage));
}

// The stall cases wait for the 30-second stall limit by design.
class HttpStallScenario : public HttpScenario {
 protected:
  void SetUp() override {
    HttpScenario::SetUp();
    // One stall already uses up 30 seconds before the resumed attempt begins, so the board's run
    // needs a longer limit.
    board_.Timeout(110);
  }
};

TEST_F(HttpStallScenario, AStallAfterPartOfTheBodyResumesAndCompletes) {
  const std::string package = RandomBytes(300000, 12);
  // The server goes quiet after 120000 bytes, and 45 outlasts the 30-second stall limit. The first
  // attempt therefore ends with curl's timeout code 28 although its status was 200, and the second
  // asks for the rest and gets 206.
  board_.Http().Serve("fw/Program.bin", package).Stall("/fw/Program.bin", 120000, 45);
  board::RunResult run = Fetch("http://127.0.0.1/fw/Program.bin");
  EXPECT_EQ(run.out,
            "Http breakpoint transmission fails. err is 28/200\n"
            "Http breakpoint transmission fails. err is 0/206\n" +
                ResultLine(0))
      << run.err;
  EXPECT_EQ(board_.ReadFile(kPackage), package);
  std::vector<board::HttpRequest> requests = board_.HttpRequests();
  ASSERT_EQ(requests.size(), 2U);
  // An empty range means that the first attempt asked for the whole file; only the second starts
  // at the 120000 bytes already kept.
  EXPECT_EQ(requests[0].range, "");
  EXPECT_EQ(requests[1].range, "bytes=120000-");
  EXPECT_EQ(requests[1].status, 206);
  EXPECT_EQ(board_.DownloadStatusFile(), "Stat:0,DownladRate:100");
}

TEST_F(HttpStallScenario, AResumedRestBelowTheMinimumStillCompletesThePackage) {
  // The last attempt announces only the 4000 remaining bytes; the package is whole.
  const std::string package = RandomBytes(300000, 13);
  board_.Http().Serve("fw/Program.bin", package).Stall("/fw/Program.bin", 296000, 45);
  board::RunResult run = Fetch("http://127.0.0.1/fw/Program.bin");
  EXPECT_THAT(run.out, HasSubstr(ResultLine(0))) << run.out;
  // The minimum must be judged against the whole package: 300000 - 296000 leaves 4000 bytes, which
  // would be too few on their own.
  EXPECT_THAT(run.out, Not(HasSubstr("File too small")));
  EXPECT_EQ(board_.ReadFile(kPackage), package);
  ASSERT_EQ(board_.HttpRequests().size(), 2U);
  EXPECT_EQ(board_.HttpRequests()[1].range, "bytes=296000-");
}

TEST_F(HttpStallScenario, AStallBeforeAnyByteFailsAndClearsTheFiles) {
  board_.Http().Serve("fw/Program.bin", RandomBytes(300000, 14)).Stall("/fw/Program.bin", 0, 45);
  board::RunResult run = Fetch("http://127.0.0.1/fw/Program.bin");
  EXPECT_EQ(run.out,
            "Http breakpoint transmission fails. err is 28/200\n"
            "Download failed err is[4]\n"
            "Fail to call curl_easy_perform, err:28" +
                std::string(kFailureExit) + ResultLine(4));
  EXPECT_FALSE(board_.Exists(kPackage));
  EXPECT_FALSE(board_.DownloadStatusFile());
  // With nothing received there is no offset to resume from, so the tool gives up after the first
  // stall.
  EXPECT_EQ(board_.HttpRequests().size(), 1U);
}

TEST_F(HttpStallScenario, AServerThatIgnoresTheRangeCannotCorruptThePackage) {
  // The resumed attempt gets the whole file again; appending it would double the
  // first part, so the transfer fails instead.
  board_.Http()
      .Serve("fw/Program.bin", RandomBytes(300000, 15))
      .Stall("/fw/Program.bin", 100000, 45)
      .NoRange("/fw/Program.bin");
  // Appending the full reply to the first part would give 100000 + 300000 = 400000 bytes, so a
  // failed transfer with no file left is the right outcome.
  board::RunResult run = Fetch("http://127.0.0.1/fw/Program.bin");
  EXPECT_THAT(run.out, HasSubstr(ResultLine(4))) << run.out;
  EXPECT_FALSE(board_.Exists(kPackage));
}

// ---------------------------------------------------------------- package head

class HeadScenario : public TransfersScenario {
 protected:
  void SetUp() override {
    TransfersScenario::SetUp();
    // The skip in the base SetUp returns only from that function; without this check the keys
    // would still be made for a test that does not run.
    if (IsSkipped()) return;
#ifndef PKGTOOL_BINARY
    GTEST_SKIP() << "built without the package tool";
#else
    key_ = board_.Folder() + "/key.pem";
    other_key_ = board_.Folder() + "/other-key.pem";
    ASSERT_EQ(HostCommand("openssl genrsa -out " + key_ + " 2048"), 0);
    ASSERT_EQ(HostCommand("openssl genrsa -out " + other_key_ + " 2048"), 0);
    const std::string pub_key = board_.Folder() + "/pub_key";
    // The board gets its public key in the form the package tool writes, taken from key_. The
    // other key never becomes the board's and serves only to sign packages that the board must
    // refuse.
    ASSERT_EQ(HostCommand(std::string(PKGTOOL_BINARY) + " pubkey --key " + key_ + " -o " + pub_key), 0);
    pub_key_text_ = board::ReadHostFile(pub_key).value_or("");
#endif
  }

  // A package built by the package tool, signed with `key` when one is given.
  std::string BuildPackage(const std::string& key) {
#ifdef PKGTOOL_BINARY
    const std::string program = board_.Folder() + "/program.img";
    const std::string package = board_.Folder() + "/Program.bin";
    // The temporary stream is closed at the end of this statement, so the image is complete on
    // disk before the package tool reads it.
    std::ofstream(program, std::ios::binary) << RandomBytes(70000, 16);
    std::string command = std::string(PKGTOOL_BINARY) + " build -o " + package +
                          " --inner-version V5.1.0.7 --pub-version 5.1.0 --board NVR-1 --board NVR-2 --program " +
                          program;
    if (!key.empty()) command += " --sign " + key;
    // ASSERT_EQ needs a function that returns void, so a failed build is recorded here and the
    // caller goes on with whatever file can be read. Each call overwrites the same Program.bin.
    EXPECT_EQ(HostCommand(command), 0) << command;
    return board::ReadHostFile(package).value_or("");
#else
    (void)key;
    return {};
#endif
  }

  board::RunResult Head(const std::vector<std::string>& options) {
    std::vector<std::string> words{"-local", "/mnt/pkg", "all"};
    words.insert(words.end(), options.begin(), options.end());
    return Probe("head", words);
  }
  static std::string ZeroDigest() {
    // 66 hex digits are 33 bytes: the 32 of a SHA-256 digest and a terminating zero.
    return "signed digest: " + std::string(66, '0') + "\n";
  }
  static std::string DigestLine(const std::string& out) {
    std::size_t at = out.find("signed digest: ");
    // Returns the line with its newline, or an empty string when the label is missing. If the line
    // has no newline, npos + 1 wraps to 0 and the count becomes huge, so substr takes everything
    // to the end.
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) + 1 - at);
  }

  std::string key_;
  std::string other_key_;
  std::string pub_key_text_;
};

TEST_F(HeadScenario, ALocalPackageShorterThanTheHeadTextGivesAnEmptyList) {
  board_.Package("/mnt/pkg", "V1 short");
  board::RunResult run = Head({});
  // The file ends before the compatibility list and the signature. Both buffers keep the zeros the
  // probe filled them with, and the step still succeeds.
  EXPECT_EQ(run.out, "head text: V1 short\ncompat list: \n" + ZeroDigest() + ResultLine(0)) << run.err;
  EXPECT_THAT(board_.UpdateLog(), HasSubstr("]open file:/mnt/pkg/Program.bin\n"));
}

TEST_F(HeadScenario, AFirstPassWithTheKeyDoesNotReadTheSignature) {
  // Signed with another key: reading the signature here would fail the step.
  board_.Package("/mnt/pkg", BuildPackage(other_key_)).PublicKey(pub_key_text_);
  board::RunResult run = Head({});
  EXPECT_THAT(run.out, HasSubstr("compat list: NVR-1"));
  // A zero digest with code 0 shows that the signature was left alone; the same kind of package
  // fails below as soon as -check is given.
  EXPECT_EQ(DigestLine(run.out), ZeroDigest());
  EXPECT_THAT(run.out, HasSubstr(ResultLine(0))) << run.out;
}

TEST_F(HeadScenario, ACheckOnlyRunRecoversTheSignedDigest) {
  board_.Package("/mnt/pkg", BuildPackage(key_)).PublicKey(pub_key_text_);
  board::RunResult run = Head({"-check"});
  EXPECT_THAT(run.out, HasSubstr(ResultLine(0))) << run.out;
  const std::string digest = DigestLine(run.out);
  // The label has 15 characters, so the line must be 15 + 66 + 1 = 82 long. Stopping here also
  // keeps the size - 3 below from wrapping on an empty string.
  ASSERT_EQ(digest.size(), std::string("signed digest: ").size() + 66 + 1) << run.out;
  EXPECT_NE(digest, ZeroDigest());
  EXPECT_EQ(digest.substr(digest.size() - 3), "00\n");  // the terminating zero
  // The digest is the one the package tool signed: the board's own check accepts it.
#ifdef PKGTOOL_BINARY
  const std::string pub_key = board_.Folder() + "/pub_key";
  // Uses the package that BuildPackage left in the host folder, the same bytes the board was
  // given.
  EXPECT_EQ(
      HostCommand(std::string(PKGTOOL_BINARY) + " verify --key " + pub_key + " " + board_.Folder() + "/Program.bin"),
      0);
#endif
}

TEST_F(HeadScenario, ASignatureThatTheKeyDoesNotOpenFails) {
  board_.Package("/mnt/pkg", BuildPackage(other_key_)).PublicKey(pub_key_text_);
  // Both options make the head step read the signature, in contrast to the plain run above.
  for (const char* option : {"-check", "-loop"}) {
    board::RunResult run = Head({option});
    EXPECT_THAT(run.out, HasSubstr("Decrypt sha256 data failed!\n")) << option;
    EXPECT_THAT(run.out, HasSubstr(ResultLine(-1))) << option;
  }
}

TEST_F(HeadScenario, AFetchedPackageIsReadFromTheFetchedFile) {
  board_.ServeTftp("Program.bin", BuildPackage(key_)).PublicKey(pub_key_text_);
  // The head step fetches the package itself before reading it, so one probe call covers both. The
  // log line checked below proves that the file opened was the fetched one.
  board::RunResult run = Probe("head", {"-tftp", "127.0.0.1", "all", "-check"});
  EXPECT_THAT(run.out, HasSubstr("compat list: NVR-1"));
  EXPECT_NE(DigestLine(run.out), ZeroDigest());
  EXPECT_THAT(run.out, HasSubstr(ResultLine(0))) << run.out;
  EXPECT_THAT(board_.UpdateLog(), HasSubstr("]open file:/tmp/Program.bin\n"));
}

TEST_F(HeadScenario, AFailedFetchIsReportedWithItsCode) {
  board_.Http().NotFound("/fw/Program.bin");
  board::RunResult run = Probe("head", {"-mycloud", "http://127.0.0.1/fw/Program.bin", "all"});
  // The message appears twice: the failed fetch prints it as part of its exit, and the head step
  // prints it again.
  EXPECT_THAT(run.out, HasSubstr("Get remote bin file failed.\nGet remote bin file failed.\n"));
  // The head step passes the fetch's code on unchanged; 2 is what a short 404 page gives in the
  // fetch tests.
  EXPECT_THAT(run.out, HasSubstr(ResultLine(2)));
}

}  // namespace
