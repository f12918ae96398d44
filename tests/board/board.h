#pragma once
// Scenario tests on the simulated board (tier 1).
//
// A Board is one board root folder, made from the root template when the Board is
// made, that a test fills (board facts in /proc, files, devices, stand-in
// behaviour, server content) and then runs commands on with board/run. Every Run
// starts the board afresh on the same root: the files stay, the processes do not.
// The readers look at the root afterwards. See docs/board.md.
//
//   board::Board board;
//   board.Fact("board_type", "NVR-1\n").InstallProgram("/usr/bin/update", kProbe);
//   board::RunResult run = board.Run({"/usr/bin/update", "-local", "/tmp/pkg", "all"});
//   EXPECT_EQ(run.Code(), 0);
//   EXPECT_THAT(board.UpdateLog(), HasSubstr("Begin to start watch!"));

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace board {

// Paths of the build, compiled in by tests/board/CMakeLists.txt.
const char* LauncherPath();  // board/run of this build
const char* UpdateBinary();  // the product executable
const char* ProbeBinary();   // update_lifecycle_probe

// How one run ended.
struct RunResult {
  // Exit status as board/run returns it: the command's exit status (128 + N when
  // signal N ended it), 124 when the run timed out, 125 when the board could not be
  // set up, -1 when board/run itself could not be started.
  int status = -1;
  std::string out;  // standard output (on a terminal run: everything the terminal showed)
  std::string err;  // standard error
  // The status as the update tool's int result: 255 -> -1, 247 -> -9.
  int Code() const { return static_cast<int8_t>(status); }
};

// One call of a device program's stand-in.
struct Call {
  std::string program;            // the path it was called by, e.g. "/usr/sbin/nandwrite"
  std::vector<std::string> args;  // its arguments
  std::string Name() const;       // the program's file name, e.g. "nandwrite"
  std::string Line() const;       // program and arguments joined by single spaces
};

// One signal that reached the board's PID 1.
struct InitSignal {
  std::string name;  // "SIGTERM"
  int sender = 0;    // sender's process id inside the board (0: the kernel)
};

// One request that the HTTP/HTTPS server answered.
struct HttpRequest {
  std::string scheme;  // "http" or "https"
  std::string method;
  std::string path;
  std::string range;  // the Range header, empty when none
  int status = 0;
  std::string tls;  // HTTPS: the TLS version spoken ("TLSv1.2"), empty for HTTP
};

// One step of a terminal dialogue: wait until the output shows `wait_for`, then
// type `reply`.
struct Exchange {
  std::string wait_for;
  std::string reply;
};

class Board;

// The calls of the stand-ins' log ("/.board/calls.log": program and arguments,
// tab-separated, one call a line).
std::vector<Call> ParseCallsLog(const std::string& text);
// The calls of the program with file name `name`, in order.
std::vector<Call> CallsNamed(std::vector<Call> calls, std::string_view name);
// The signals of the log of the board's PID 1 ("/.board/signals.log": name and
// sender's process id, one signal a line), and how many of them were SIGTERM.
std::vector<InitSignal> ParseSignalsLog(const std::string& text);
int CountTermSignals(const std::vector<InitSignal>& signals);

// A command started with a new terminal as its controlling terminal and standard
// streams (output passes as written, typed input is not echoed): the terminal's
// master side and the process, both ended by FinishOnTerminal. pid -1 when it
// could not be started.
struct TerminalChild {
  int master = -1;
  pid_t pid = -1;
};
TerminalChild StartOnTerminal(const std::vector<std::string>& args);
// Appends what the terminal shows next to *shown; false once no process has the
// terminal open any more.
bool ReadTerminal(int master, std::string* shown);
// Closes the terminal and waits for the command: its exit status as WaitForExit.
int FinishOnTerminal(const TerminalChild& child);
// Waits for a child process: its exit status (128 + N when signal N ended it), -1
// when it cannot be waited for.
int WaitForExit(pid_t pid);

// Behaviour of one stand-in program (mt, pg_ctl, loadtools, flash_tool, reboot,
// nandwrite, nandwrite_mboot, ubiupdatevol, mmcwrite), by file name.
class StandIn {
 public:
  StandIn& Status(int status);                                      // exit status of every call
  StandIn& FailTimes(int times, int status = 1);                    // the first `times` calls fail
  StandIn& Output(std::string_view text);                           // printed by every call
  StandIn& Setting(std::string_view name, std::string_view value);  // mboot_device, mmc_device
  int CallCount() const;

 private:
  friend class Board;
  StandIn(Board* board, std::string name) : board_(board), name_(std::move(name)) {}
  void WriteConfig();
  Board* board_;
  std::string name_;
};

// Content and behaviour of the HTTP server of the board's runs (port 80, and 443
// once Https is called).
class HttpServer {
 public:
  HttpServer& Serve(std::string_view path, std::string_view content);
  HttpServer& Status(std::string_view path, int status, std::optional<std::string> body = std::nullopt);
  HttpServer& NotFound(std::string_view path) { return Status(path, 404); }
  HttpServer& Redirect(std::string_view path, std::string_view target, int code = 302);
  // The first `times` requests of path send `after` bytes of the body, go silent for
  // `seconds`, then drop the connection.
  HttpServer& Stall(std::string_view path, std::size_t after, double seconds, int times = 1);
  HttpServer& NoLength(std::string_view path);
  HttpServer& NoRange(std::string_view path);
  HttpServer& Rate(std::string_view path, std::size_t bytes_per_second);
  // "test": certificate signed by the test CA; "other": signed by another CA.
  HttpServer& Https(std::string_view certificate = "test");
  // The TLS versions HTTPS offers, "1.0" to "1.3" (default: the server's own range).
  HttpServer& TlsVersions(std::string_view lowest, std::string_view highest);

 private:
  friend class Board;
  explicit HttpServer(Board* board) : board_(board) {}
  std::map<std::string, std::string>& Rule(std::string_view path);
  Board* board_;
  bool enabled_ = false;
  std::string https_;
  // path -> JSON members of its rule
  std::map<std::string, std::map<std::string, std::string>> rules_;
};

class Board {
 public:
  // A fresh root for the running test under the build's board work folder. It is
  // removed at the end unless the test failed or BOARD_KEEP is set in the
  // environment (then its path is printed).
  Board();
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Folder of this board on this machine (root/, srv/, log/ inside).
  const std::string& Folder() const { return folder_; }
  // This machine's path of a path inside the board.
  std::string HostPath(std::string_view board_path) const;

  // --- what the board holds ---
  // A board fact: the file /proc/<name> ("board_type", "uboot_rev", "cmdline", "env",
  // "mtd", "rmc/test", "sys/vm/drop_caches").
  Board& Fact(std::string_view name, std::string_view content);
  Board& WriteFile(std::string_view path, std::string_view content, mode_t mode = 0644);
  Board& MakeDirectory(std::string_view path);
  Board& Remove(std::string_view path);  // file or folder, recursively
  // A device on tier 1: a plain file of `size` bytes of `fill`.
  Board& Device(std::string_view path, std::size_t size, uint8_t fill = 0xff);
  Board& VersionFile(std::string_view content);  // "/program/.version"
  Board& PublicKey(std::string_view pem);        // "/.pub_key"
  // "Program.bin" in the folder `directory` of the board.
  Board& Package(std::string_view directory, std::string_view content);
  // Copies an executable of this machine, with its libraries, to board_path.
  Board& InstallProgram(std::string_view board_path, std::string_view host_file);
  // The test CA as the board's CA bundle "/etc/ssl/certs/ca-certificates.crt".
  Board& TrustTestCa();
  StandIn Program(std::string_view name) { return StandIn(this, std::string(name)); }

  // --- how runs go ---
  Board& ReadOnly(std::string_view path);                     // mounted read-only in every run
  Board& Env(std::string_view name, std::string_view value);  // in every run; a later value replaces the earlier
  Board& Timeout(int seconds);                                // per run; default 120

  // --- servers of the runs (loopback 127.0.0.1 / 127.0.0.2 of the board) ---
  Board& ServeTftp(std::string_view name, std::string_view content);    // port 69
  Board& ServeFtp(std::string_view name, std::string_view content);     // port 21
  Board& FtpAccount(std::string_view user, std::string_view password);  // default admin / plumb
  HttpServer& Http() { return http_; }
  // PEM text of the test CA (made on first use).
  static std::string TestCaPem();

  // --- runs ---
  RunResult Run(const std::vector<std::string>& args, std::string_view input = {});
  RunResult Shell(std::string_view script, std::string_view input = {});
  // Runs with a terminal as standard input, output and error, and answers prompts.
  RunResult RunOnTerminal(const std::vector<std::string>& args, const std::vector<Exchange>& dialogue);

  // --- readers ---
  std::optional<std::string> ReadFile(std::string_view path) const;
  bool Exists(std::string_view path) const;
  std::string UpdateLog() const;                          // "/var/runtime/log/update.log", "" when missing
  std::optional<std::string> ProgressFile() const;        // "/tmp/update_rate.log"
  std::optional<std::string> DownloadStatusFile() const;  // "/tmp/download_stat.log"
  std::string ResetHook() const;                          // what was written to "/proc/rmc/test"
  std::vector<Call> Calls() const;                        // every stand-in call, in order
  std::vector<Call> Calls(std::string_view name) const;
  std::vector<InitSignal> InitSignals() const;  // signals that reached the board's PID 1
  int TermSignalsToInit() const;                // how many of them were SIGTERM
  std::vector<HttpRequest> HttpRequests() const;
  std::string ServerLog(std::string_view server) const;  // "tftpd", "ftpd", "httpd"

 private:
  friend class StandIn;
  friend class HttpServer;
  std::vector<std::string> LauncherArgs() const;
  void WriteHostFile(const std::string& host_path, std::string_view content, mode_t mode);
  void WriteHttpRules() const;

  std::string folder_;
  std::string root_;
  std::vector<std::string> read_only_;
  std::vector<std::string> env_;
  int timeout_ = 120;
  bool tftp_ = false;
  bool ftp_ = false;
  std::string ftp_user_ = "admin";
  std::string ftp_password_ = "plumb";
  HttpServer http_{this};
};

}  // namespace board
