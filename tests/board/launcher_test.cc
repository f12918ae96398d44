// The simulated board itself: isolation from this machine, PID 1, stand-ins, the
// /proc of the board, servers, terminal runs and the end of a run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "board/board.h"
#include "board/host_util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string Bytes(std::size_t size, unsigned seed) {
  std::string data(size, '\0');
  // i * 131 alone repeats every 256 bytes, so data moved by a whole 256-byte block would look
  // right. The i / 251 term breaks that period: with seed 1, byte 0 is 7 and byte 256 is 8.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
  return data;
}

// An argument vector as /proc/<pid>/cmdline holds it.
std::string Cmdline(const std::vector<std::string>& words) {
  std::string text;
  // Appending the character '\0' keeps the NUL, where the literal "\0" would append nothing. The
  // NUL after the last word makes a search exact at its end: "1000" does not match an argument
  // "10001".
  for (const std::string& word : words) text += word + '\0';
  return text;
}

// Command lines of this machine's processes that contain `marker`.
std::vector<std::string> HostProcessesWith(const std::string& marker) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    // Process folders have names made of digits alone. This also leaves out "self", which would
    // list the test process a second time.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while its command line is read: it is then gone, not found.
    const std::string cmdline = board::ReadHostFile(entry.path() / "cmdline").value_or("");
    if (cmdline.find(marker) != std::string::npos) found.push_back(name + ": " + cmdline);
  }
  return found;
}

std::string HostMountsUnder(const std::string& folder) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line, found;
  while (std::getline(in, line)) {
    // The folder may stand anywhere in the line, as mount point or as source; an empty result
    // means that no mount of this process's namespace mentions it.
    if (line.find(folder) != std::string::npos) found += line + "\n";
  }
  return found;
}

TEST(BoardIsolation, PidOneIsTheBoardInitAndOnlyBoardProcessesAreSeen) {
  board::Board board;
  board::RunResult run =
      board.Shell("readlink /.board/procfs/1/exe; ls /.board/procfs | grep -c '^[0-9]'; cat /proc/self/uid_map");
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::string init, count, map;
  std::getline(lines, init);
  std::getline(lines, count);
  std::getline(lines, map);
  EXPECT_EQ(init, "/.board/init");
  // init, sh and the two programs of the pipe at most
  EXPECT_LE(std::stoi(count), 4);
  // The fields are the first id inside, the first id outside and the number of ids: a single id,
  // 0, is mapped, so the board has no other user to switch to.
  EXPECT_THAT(map, testing::MatchesRegex(" *0 +0 +1"));
}

TEST(BoardIsolation, NothingOfThisMachineIsReachableOrChangeable) {
  board::Board board;
  std::time_t before = std::time(nullptr);
  board::RunResult run = board.Shell(
      "ls /work /usr/lib/x86_64-linux-gnu 2>&1; "
      "date -s '2001-02-03 04:05:06'; "
      "hostname board-was-here; echo hostname=$?; "
      "ip link set lo down; echo ip=$?; "
      "umount /.board/procfs; echo umount=$?; "
      "mount -o remount,rw /.board/procfs; echo remount=$?");
  std::time_t after = std::time(nullptr);
  EXPECT_THAT(run.out, HasSubstr("/work: No such file or directory"));
  EXPECT_THAT(run.out, HasSubstr("hostname=1"));
  // The exact failing status of these tools does not matter, so the checks refuse just 0. Each
  // status is echoed, which lets the script go on to the next attempt after a failure.
  EXPECT_THAT(run.out, Not(HasSubstr("ip=0")));
  EXPECT_THAT(run.out, Not(HasSubstr("umount=0")));
  EXPECT_THAT(run.out, Not(HasSubstr("remount=0")));
  EXPECT_THAT(run.err, HasSubstr("can't set date: Operation not permitted"));
  // This machine's clock was not set back to 2001.
  EXPECT_GE(after, before);
  // 1600000000 lies in September 2020. The check above compares two readings around the run; this
  // one also catches a clock that was already back in 2001 when the first reading was taken.
  EXPECT_GT(before, 1600000000);
  // The zeroed buffer and the size less one keep the name terminated even if it is cut off.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_STRNE(host, "board-was-here");
}

TEST(BoardInit, RecordsEverySignalSentToPidOneAndKeepsRunning) {
  board::Board board;
  // In rising signal numbers: signals pending together are delivered lowest first,
  // so the log keeps the order of sending even when the init runs late.
  board::RunResult run = board.Shell(
      "kill -HUP 1; echo hup=$?; sleep 0.05; kill -USR1 1; sleep 0.05; kill -TERM 1; sleep 0.05; "
      "kill -KILL 1; echo kill=$?; echo self=$$; echo still-running");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("hup=0"));
  EXPECT_THAT(run.out, HasSubstr("kill=0"));  // the kernel drops it, and says nothing
  EXPECT_THAT(run.out, HasSubstr("still-running"));
  std::vector<board::InitSignal> signals = board.InitSignals();
  // Four kills leave three records: SIGKILL cannot be caught, and the kernel does not deliver it
  // to PID 1 from inside its own pid namespace.
  ASSERT_EQ(signals.size(), 3u);
  EXPECT_EQ(signals[0].name, "SIGHUP");
  EXPECT_EQ(signals[1].name, "SIGUSR1");
  EXPECT_EQ(signals[2].name, "SIGTERM");
  // Skips the five characters of "self="; std::stoi then stops at the line feed. The number is the
  // shell's pid as the board sees it, so the recorded sender must be in the board's numbering too.
  std::string self = run.out.substr(run.out.find("self=") + 5);
  for (const board::InitSignal& signal : signals) EXPECT_EQ(signal.sender, std::stoi(self));
  EXPECT_EQ(board.TermSignalsToInit(), 1);
}

TEST(BoardRun, PassesInputOutputErrorAndExitStatus) {
  board::Board board;
  board.Env("GREETING", "hello board");
  board::RunResult run = board.Shell("read line; echo \"got $line, $GREETING\"; echo oops >&2; exit 3", "input\n");
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "got input, hello board\n");
  EXPECT_EQ(run.err, "oops\n");
  // A program ended by a signal is reported the way a shell does it, as 128 plus the signal
  // number: 139 for SIGSEGV, which is 11. The 127 below is the shell's status for a program that
  // is not found.
  EXPECT_EQ(board.Shell("kill -SEGV $$").status, 128 + SIGSEGV);
  EXPECT_EQ(board.Run({"/no/such/program"}).status, 127);
}

TEST(BoardRun, FilesStayBetweenRunsAndProcessesDoNot) {
  board::Board board;
  // The shell exits while its background sleep still has 1000 seconds to go, so the run has to end
  // the sleep instead of waiting for it.
  ASSERT_EQ(board.Shell("echo kept > /var/note; sleep 1000 & echo started").status, 0);
  board::RunResult second = board.Shell("cat /var/note; ls /.board/procfs | grep -c '^[0-9]'");
  EXPECT_THAT(second.out, StartsWith("kept\n"));
  // Looks from outside the board, since a process left over from the first run would not have to
  // show up in the second run's own process list.
  EXPECT_THAT(HostProcessesWith(Cmdline({"sleep", "1000"})), testing::IsEmpty());
}

TEST(BoardRun, TimesOut) {
  board::Board board;
  board.Timeout(1);
  auto start = std::chrono::steady_clock::now();
  board::RunResult run = board.Shell("sleep 60");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 124 is the status that the timeout tool gives for an expired limit. The bound of 20 seconds is
  // loose enough for a slow machine and still well below the 60 of the sleep, so passing it means
  // the run was cut short.
  EXPECT_EQ(run.status, 124);
  EXPECT_THAT(run.err, HasSubstr("timed out"));
  EXPECT_LT(seconds, 20.0);
}

// Stopping the launcher ends the whole board: no process, mount or namespace stays.
class BoardStop : public testing::TestWithParam<int> {};

TEST_P(BoardStop, LeavesNothingBehind) {
  board::Board board;
  // A number no other process has in its command line.
  std::string seconds = "7";
  // With pid 1234 and SIGTERM (15) the number is 7123415. It serves as the marker to search for
  // and as a sleep far longer than the test, so a sleep that disappears was ended from outside.
  seconds += std::to_string(getpid()) + std::to_string(GetParam());
  std::string script = "sleep " + seconds + " & sleep " + seconds;
  // The launcher is started directly, not through board.Run, so that the test holds its pid and
  // can signal it while the board is running.
  pid_t launcher = fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    // Has the kernel kill the launcher if the test process dies first; the setting survives the
    // exec below. SIGKILL is also one of the endings under test, so the board must clean up after
    // it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Signals as a shell prompt would leave them (a test runner may ignore some).
    signal(SIGINT, SIG_DFL);
    // An ignored signal stays ignored across exec, so without these resets the launcher could
    // start deaf to the signal that the test sends.
    signal(SIGHUP, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execl(board::LauncherPath(), board::LauncherPath(), "--root", board.HostPath("/").c_str(), "--", "/bin/sh", "-c",
          script.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit leaves out the exit handlers and the buffered output
    // that the child copied from the test process.
    _exit(127);
  }
  // Wait until both sleeps of the board run.
  const std::string sleeping = Cmdline({"sleep", seconds});
  // Waits up to 5 seconds (250 times 20 ms). The marker has a NUL between its words, so the shell
  // and the launcher, whose script text has a blank there, are not counted and the two sleeps give
  // exactly 2.
  for (int i = 0; i < 250 && HostProcessesWith(sleeping).size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(HostProcessesWith(sleeping).size(), 2u);
  kill(launcher, GetParam());
  int status = 0;
  waitpid(launcher, &status, 0);
  // SIGKILL gives the launcher no chance to choose a status, so it counts as killed. For the other
  // signals it must exit by itself with 128 plus the number, such as 143 for SIGTERM.
  if (GetParam() == SIGKILL) {
    EXPECT_TRUE(WIFSIGNALED(status));
  } else {
    EXPECT_EQ(WEXITSTATUS(status), 128 + GetParam());
  }
  std::vector<std::string> left;
  // Processes may take a moment to vanish after the launcher has been reaped, so the search is
  // repeated for up to 2 seconds and stops at the first empty result. Searching for the bare
  // number also finds the shell that holds it in its script.
  for (int i = 0; i < 100; ++i) {
    // The board's processes name the number; the launcher chain (setpriv, timeout,
    // unshare, the outer PID 1) names the board's folder.
    left = HostProcessesWith(seconds);
    std::vector<std::string> chain = HostProcessesWith(board.Folder());
    left.insert(left.end(), chain.begin(), chain.end());
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_THAT(left, testing::IsEmpty());
  // Checked after the processes are gone, as a mount namespace lives on while a process still uses
  // it.
  EXPECT_EQ(HostMountsUnder(board.Folder()), "");
}

// sigabbrev_np returns the name without "SIG", so the cases are called TERM, INT, HUP and KILL.
INSTANTIATE_TEST_SUITE_P(Signals, BoardStop, testing::Values(SIGTERM, SIGINT, SIGHUP, SIGKILL),
                         [](const testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

TEST(BoardProc, HoldsTheChosenFactsAndLinksSelfAndMounts) {
  board::Board board;
  board.Fact("board_type", "NVR-X1\n").Fact("cmdline", "console=ttyS0 rootfstype=squashfs\n");
  board::RunResult run = board.Shell(
      "cat /proc/board_type; cat /proc/cmdline; readlink /proc/self/exe; grep -c procfs /proc/mounts; "
      "echo 1 > /proc/sys/vm/drop_caches; echo r > /proc/rmc/test");
  ASSERT_EQ(run.status, 0) << run.err;
  // readlink is a busybox applet, so its own /proc/self/exe is /bin/busybox. The 1 after it is the
  // number of /proc/mounts lines that mention procfs.
  EXPECT_EQ(run.out, "NVR-X1\nconsole=ttyS0 rootfstype=squashfs\n/bin/busybox\n1\n");
  // The value is read back after the run has ended, so what a program writes below the board's
  // /proc stays there as file content for the test.
  EXPECT_EQ(board.ReadFile("/proc/sys/vm/drop_caches"), "1\n");
  EXPECT_EQ(board.ResetHook(), "r\n");
  EXPECT_EQ(HostMountsUnder(board.Folder()), "");
}

TEST(BoardProc, PidofAndKillallSeeTheBoardsProcesses) {
  board::Board board;
  board::RunResult run = board.Shell(
      "sleep 300 & sleep 301 & first=$!; "
      "pidof sleep | wc -w; "
      "killall sleep; sleep 0.1; pidof sleep; echo after=$?");
  ASSERT_EQ(run.status, 0) << run.err;
  // The 2 counts the pids that pidof printed. After killall, pidof prints nothing and returns 1,
  // which is why no line stands between the two.
  EXPECT_EQ(run.out, "2\nafter=1\n");
}

TEST(BoardRun, ReadOnlyPathsCannotBeWritten) {
  board::Board board;
  board.ReadOnly("/var/runtime/log");
  board::RunResult run = board.Shell("echo x > /var/runtime/log/update.log; echo w=$?; echo y > /var/other; echo o=$?");
  // The status 1 and the 0 below belong together: the chosen folder refuses the write while /var
  // around it stays writable.
  EXPECT_THAT(run.out, HasSubstr("w=1"));
  EXPECT_THAT(run.out, HasSubstr("o=0"));
  EXPECT_THAT(run.err, HasSubstr("Read-only file system"));
}

TEST(BoardStandIns, RecordCallsAndFollowTheTestsScript) {
  board::Board board;
  board.Program("mt").Output("agent stopped\n");
  // The first two calls end with status 5 and the third with 0, as the three load lines of the
  // expected output show.
  board.Program("loadtools").FailTimes(2, 5);
  board.Program("pg_ctl").Status(3);
  board::RunResult run = board.Shell(
      "mt boardagent set smart stop; "
      "pg_ctl stop -D /var/fs_disk/database -m fast; echo pg=$?; "
      "for i in 1 2 3; do loadtools '/tmp/a b' ManuInfo; echo load=$?; done; "
      "reboot; echo reboot=$?");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "agent stopped\npg=3\nload=5\nload=5\nload=0\nreboot=0\n");
  std::vector<board::Call> calls = board.Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].Line(), "/usr/bin/mt boardagent set smart stop");
  EXPECT_EQ(calls[1].Name(), "pg_ctl");
  // The path with a blank must come back as one argument, which a log split at blanks would lose.
  EXPECT_EQ(calls[2].args, (std::vector<std::string>{"/tmp/a b", "ManuInfo"}));
  // Index 5 follows mt, pg_ctl and three loadtools calls. The reboot is recorded and returns 0,
  // and the shell goes on to print its status.
  EXPECT_EQ(calls[5].program, "/sbin/reboot");
  EXPECT_EQ(board.Program("loadtools").CallCount(), 3);
}

TEST(BoardStandIns, FlashWritersMoveTheData) {
  board::Board board;
  const std::string package = Bytes(300000, 1);
  board.WriteFile("/tmp/Program.bin", package)
      .Device("/dev/mtd4", 8192)
      .Device("/dev/mboot", 4096)
      .Device("/dev/ubi0_0", 100)
      .Device("/dev/mmcblk0", 200000, 0);
  // The writers are joined with &&, so the last one, aimed at a device that does not exist, runs
  // only if those before it succeeded. Its status is the one echoed.
  board::RunResult run = board.Shell(
      "/usr/sbin/nandwrite -p /dev/mtd4 -g 1000 -l 5000 -m /tmp/Program.bin && "
      "/usr/sbin/nandwrite_mboot -g 7 -l 100 -m /tmp/Program.bin && "
      "/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 20 -s 50 /tmp/Program.bin && "
      "/usr/bin/mmcwrite /tmp/Program.bin 0x10 0x20 0x100 0x1000 && "
      "/usr/sbin/nandwrite -p /dev/missing -g 0 -l 1 -m /tmp/Program.bin; echo missing=$?");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "missing=1\n");
  std::string mtd4 = board.ReadFile("/dev/mtd4").value();
  // -g is the offset in the package and -l the length, so bytes 1000 to 5999 land at the start of
  // the device. The remaining 3192 bytes keep the 0xff that the device was filled with.
  EXPECT_TRUE(mtd4.substr(0, 5000) == package.substr(1000, 5000));
  EXPECT_EQ(mtd4.substr(5000), std::string(8192 - 5000, '\xff'));
  EXPECT_TRUE(board.ReadFile("/dev/mboot").value().substr(0, 100) == package.substr(7, 100));
  // The whole content is compared here: a volume updated with 50 bytes holds just those 50,
  // although the device was created with 100.
  EXPECT_TRUE(board.ReadFile("/dev/ubi0_0") == package.substr(20, 50));
  std::string mmc = board.ReadFile("/dev/mmcblk0").value();
  // The numbers are the offset in the package (0x10), the length (0x20) and the offset on the
  // device (0x100). The bytes before that offset must keep the fill of 0 given to Device above.
  EXPECT_TRUE(mmc.substr(0x100, 0x20) == package.substr(0x10, 0x20));
  EXPECT_EQ(mmc.substr(0, 0x100), std::string(0x100, '\0'));
  // The call for the missing device is logged as well, so recording does not depend on the write
  // succeeding.
  EXPECT_EQ(board.Calls("nandwrite").size(), 2u);
}

TEST(BoardStandIns, AFailingWriterMovesNothing) {
  board::Board board;
  board.WriteFile("/tmp/Program.bin", Bytes(1000, 2)).Device("/dev/mtd4", 100);
  board.Program("nandwrite").FailTimes(1);
  // The device begins with 0xff and the package with 14 (seed 2), so the first cmp must differ.
  // The same command then succeeds, which shows that the failure was used up by one call.
  board::RunResult run = board.Shell(
      "/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 10 -m /tmp/Program.bin; echo first=$?; "
      "cmp -n 10 /dev/mtd4 /tmp/Program.bin >/dev/null; echo same=$?; "
      "/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 10 -m /tmp/Program.bin; echo second=$?; "
      "cmp -n 10 /dev/mtd4 /tmp/Program.bin; echo same=$?");
  EXPECT_EQ(run.out, "first=1\nsame=1\nsecond=0\nsame=0\n");
}

TEST(BoardServers, TftpAndFtpServeTheBoardsFiles) {
  board::Board board;
  const std::string image = Bytes(70000, 3);
  board.ServeTftp("Program.bin", image).ServeFtp("pkg/Program.bin", image).FtpAccount("admin", "s3cret");
  // With blocks of 1468 bytes the 70000 bytes make 47 full blocks and a last one of 1004, so the
  // transfer also covers a short final block.
  board::RunResult run = board.Shell(
      "cd /tmp; tftp -g -r Program.bin -l t.bin -b 1468 127.0.0.1; echo tftp=$?; "
      "ftpget -u admin -p s3cret 127.0.0.1 f.bin pkg/Program.bin; echo ftp=$?; "
      "ftpget -u admin -p wrong 127.0.0.1 g.bin pkg/Program.bin; echo bad=$?");
  EXPECT_THAT(run.out, HasSubstr("tftp=0"));
  EXPECT_THAT(run.out, HasSubstr("ftp=0"));
  EXPECT_THAT(run.out, HasSubstr("bad=1"));
  EXPECT_TRUE(board.ReadFile("/tmp/t.bin") == image);
  EXPECT_TRUE(board.ReadFile("/tmp/f.bin") == image);
  // A file left behind by the refused login is accepted as long as it does not hold the image.
  EXPECT_FALSE(board.Exists("/tmp/g.bin") && board.ReadFile("/tmp/g.bin") == image);
  EXPECT_THAT(board.ServerLog("ftpd"), HasSubstr("RETR"));
  EXPECT_THAT(board.ServerLog("ftpd"), HasSubstr("USER 'admin' failed login"));
}

// HTTP behaviours, fetched with this machine's curl installed in the board.
class BoardHttp : public testing::Test {
 protected:
  void SetUp() override {
    board.InstallProgram("/usr/bin/curl", "/usr/bin/curl");
    board.Http().Serve("/Program.bin", image);
  }
  board::RunResult Curl(const std::string& options) {
    // The body goes to /tmp/out, so standard output holds just the status and the number of
    // redirects, such as "206 0". -sS hides the progress meter but keeps error messages for
    // run.err.
    return board.Shell("curl -sS -o /tmp/out -w '%{http_code} %{num_redirects}' " + options);
  }
  const std::string image = Bytes(200000, 4);
  board::Board board;
};

TEST_F(BoardHttp, RangeRequestsGet206) {
  board::RunResult run = Curl("-r 1000- http://127.0.0.1/Program.bin");
  EXPECT_EQ(run.out, "206 0") << run.err;
  EXPECT_TRUE(board.ReadFile("/tmp/out") == image.substr(1000));
  std::vector<board::HttpRequest> requests = board.HttpRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].range, "bytes=1000-");
  EXPECT_EQ(requests[0].status, 206);
}

TEST_F(BoardHttp, NotFoundWithAShortPageAndRedirectChains) {
  board.Http().NotFound("/gone").Redirect("/a", "/b").Redirect("/b", "/Program.bin", 301);
  board::RunResult missing = Curl("http://127.0.0.1/gone");
  EXPECT_EQ(missing.out, "404 0");
  // Without -f curl stores the body of an error answer like any other, so a caller that looks only
  // for a file would take this page for its download.
  EXPECT_THAT(board.ReadFile("/tmp/out").value_or(""), HasSubstr("404 Not Found"));
  board::RunResult chain = Curl("-L http://127.0.0.1/a");
  // The two redirects are /a to /b and /b to /Program.bin; 200 is the status of the last answer.
  EXPECT_EQ(chain.out, "200 2");
  EXPECT_TRUE(board.ReadFile("/tmp/out") == image);
}

TEST_F(BoardHttp, StallInTheMiddleThenResume) {
  // The stall count belongs to one run's server, so both requests go in one run.
  board.Http().Stall("/Program.bin", 50000, 30);
  // -y 1 -Y 1000 makes curl give up with status 28 once it stays below 1000 bytes a second for one
  // second. -C - then takes the offset from the size of /tmp/out, so the second request asks for
  // "bytes=50000-".
  board::RunResult run = board.Shell(
      "curl -sS -o /tmp/out -y 1 -Y 1000 http://127.0.0.1/Program.bin; echo stalled=$?; "
      "wc -c < /tmp/out; "
      "curl -sS -C - -o /tmp/out -w '%{http_code}\\n' http://127.0.0.1/Program.bin");
  EXPECT_EQ(run.out, "stalled=28\n50000\n206\n") << run.err;
  EXPECT_TRUE(board.ReadFile("/tmp/out") == image);
  std::vector<board::HttpRequest> requests = board.HttpRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range, "bytes=50000-");
}

TEST_F(BoardHttp, IgnoredRangesAndChosenStatuses) {
  board.Http().NoRange("/Program.bin").Status("/busy", 503, "try later\n");
  board::RunResult whole = Curl("-r 1000- http://127.0.0.1/Program.bin");
  // A server that ignores the range answers 200 with the whole image, not 206 with the part from
  // byte 1000, so a client must look at the status before it appends.
  EXPECT_EQ(whole.out, "200 0");
  EXPECT_TRUE(board.ReadFile("/tmp/out") == image);
  board::RunResult busy = Curl("http://127.0.0.1/busy");
  EXPECT_EQ(busy.out, "503 0");
  EXPECT_EQ(board.ReadFile("/tmp/out"), "try later\n");
}

TEST_F(BoardHttp, NoContentLength) {
  board.Http().NoLength("/Program.bin");
  // -D saves the response headers to a file, so the test can show that the length was really left
  // out while the body still arrived whole.
  board::RunResult run = board.Shell("curl -sS -D /tmp/headers -o /tmp/out http://127.0.0.1/Program.bin");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(board.ReadFile("/tmp/out") == image);
  EXPECT_THAT(board.ReadFile("/tmp/headers").value_or(""), Not(HasSubstr("Content-Length")));
}

TEST_F(BoardHttp, HttpsWithTheTestCaAndACertificateOfAnotherCa) {
  board.TrustTestCa().Http().Https("test");
  board::RunResult trusted = Curl("https://127.0.0.1/Program.bin");
  EXPECT_EQ(trusted.out, "200 0") << trusted.err;
  EXPECT_TRUE(board.ReadFile("/tmp/out") == image);

  // The trusted CA stays installed and just the server's certificate changes, so the failure below
  // comes from the certificate alone.
  board.Http().Https("other");
  board::RunResult untrusted = Curl("https://127.0.0.1/Program.bin");
  EXPECT_EQ(untrusted.status, 60) << untrusted.err;  // peer certificate cannot be authenticated
  std::vector<board::HttpRequest> requests = board.HttpRequests();
  // The one request is that of the trusted run: curl breaks off the second connection during the
  // handshake, before it sends a request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].scheme, "https");
}

TEST(BoardTerminal, AnswersAPromptOnTheBoardsTerminal) {
  board::Board board;
  // Each answer belongs to the prompt text before it, and the two differ so that a swapped or
  // repeated answer would show. The ls of $(tty) checks that the terminal also has a device node
  // inside the board, not just an open descriptor.
  board::RunResult run =
      board.RunOnTerminal({"/bin/sh", "-c",
                           "[ -t 0 ] && echo on-a-terminal; ls $(tty) >/dev/null && echo node-present; "
                           "printf 'Continue? '; read answer; echo \"answer=$answer\"; "
                           "printf 'Really? '; read answer; echo \"answer=$answer\""},
                          {{"Continue? ", "yes\n"}, {"Really? ", "n\n"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr("on-a-terminal\nnode-present\n"));
  EXPECT_THAT(run.out, HasSubstr("answer=yes\n"));
  EXPECT_THAT(run.out, HasSubstr("answer=n\n"));
}

}  // namespace
