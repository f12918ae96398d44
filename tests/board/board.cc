#include "board/board.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "board/host_util.h"
#include "frame/shell_quote.h"

namespace board {
namespace fs = std::filesystem;

const char* LauncherPath() {
  return BOARD_LAUNCHER;
}
const char* UpdateBinary() {
  return BOARD_UPDATE_BINARY;
}
const char* ProbeBinary() {
  return BOARD_PROBE_BINARY;
}

namespace {

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Without the unsigned copy, a byte from 0x80 up could be negative where char is signed, pass
    // the test below 0x20 and be escaped wrongly. As it is, UTF-8 bytes go through unchanged.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The value of "key" in one line of the HTTP server's request log (its own flat
// JSON objects): a string, null (empty) or a number as text.
std::string JsonField(const std::string& line, const std::string& key) {
  // The match is on the exact spelling, with one space after the colon, and the first match in the
  // line wins. A missing key and a null value both come back as an empty string.
  std::string marker = "\"" + key + "\": ";
  std::size_t at = line.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  if (line.compare(at, 4, "null") == 0) return "";
  if (line[at] != '"') {
    // For a number such as 200 in "status": 200, the text runs up to the next comma or closing
    // brace; with neither, it runs to the end of the line.
    std::size_t end = line.find_first_of(",}", at);
    return line.substr(at, end - at);
  }
  std::string value;
  for (std::size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      ++i;
      if (line[i] == 'u' && i + 4 < line.size()) {
        value += static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
        i += 4;
      } else {
        value += line[i] == 'n' ? '\n' : line[i];
      }
    } else {
      value += line[i];
    }
  }
  return value;
}

// The pointers borrow the strings' own storage, so args must outlive the result and stay unchanged
// until execv. The closing null pointer is how execv finds the end of the list.
std::vector<char*> ArgvOf(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Uses the shell's convention: a child killed by signal 9 gives 128 + 9 = 137.
int DecodeStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// Runs argv with pipes for all three streams; the child dies with this process.
RunResult RunProcess(const std::vector<std::string>& args, std::string_view input) {
  RunResult result;
  int in[2], out[2], err[2];
  // Close-on-exec keeps the spare pipe ends out of the new program; dup2 clears the flag on the
  // copies at 0, 1 and 2. If the child inherited the write end of its own input, it would never
  // see end of file.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
  // Built before the fork, so the child has no memory to allocate between fork and exec.
  std::vector<char*> argv = ArgvOf(args);
  pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(argv[0], argv.data());
    // Reached when execv fails, which the caller sees as status 127. _exit skips the exit handlers
    // and the stdio buffers copied from the test process, which would otherwise run or be flushed
    // twice.
    _exit(127);
  }
  // The parent must drop the child's ends: while it held a write end of out or err, read would
  // never report end of file and the loop below would not finish.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A blocking write of a large input could stall while the child itself is stalled on a full
  // output pipe, leaving both waiting for each other.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  // If the child closes its input early, write then fails with EPIPE instead of killing the test
  // process. The setting applies to the whole process and stays in force after this call.
  signal(SIGPIPE, SIG_IGN);

  std::size_t written = 0;
  int to_child = in[1];
  // With nothing to send, closing at once gives the child an immediate end of file on its standard
  // input.
  if (input.empty()) {
    close(to_child);
    to_child = -1;
  }
  int from_out = out[0];
  int from_err = err[0];
  char buffer[65536];
  // The loop runs until both output streams are closed, whether or not all the input was taken.
  while (from_out >= 0 || from_err >= 0) {
    pollfd fds[3];
    int count = 0;
    if (from_out >= 0) fds[count++] = {from_out, POLLIN, 0};
    if (from_err >= 0) fds[count++] = {from_err, POLLIN, 0};
    if (to_child >= 0) fds[count++] = {to_child, POLLOUT, 0};
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == to_child) {
        // A write may take just part of the rest, so written records how far it got and the next
        // round continues from there.
        ssize_t n = write(to_child, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // An error such as EPIPE means the child takes no more input. Counting everything as
        // written makes the check below close the pipe.
        if (n < 0 && errno != EAGAIN) written = input.size();
        if (written == input.size()) {
          close(to_child);
          to_child = -1;
        }
        continue;
      }
      // A hang-up also wakes poll; read then returns what is still buffered, and 0 once the pipe
      // is empty, so the last output is not lost.
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (fds[i].fd == from_out ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        (fds[i].fd == from_out ? from_out : from_err) = -1;
      }
    }
  }
  // The child may close its outputs while input is still pending. The pipe has to be closed before
  // the wait, or a child still reading its input would keep both sides waiting.
  if (to_child >= 0) close(to_child);
  result.status = WaitForExit(pid);
  return result;
}

}  // namespace

// Waiting also reaps the child, so call it once for each pid. A wait interrupted by a signal is
// simply repeated.
int WaitForExit(pid_t pid) {
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return DecodeStatus(wait_status);
}

std::string Call::Name() const {
  return fs::path(program).filename().string();
}

// Arguments are joined without quoting, so one argument "a b" reads the same as two arguments "a"
// and "b". Compare args where that matters.
std::string Call::Line() const {
  std::string line = program;
  for (const std::string& arg : args) line += " " + arg;
  return line;
}

// ---------------------------------------------------------------- StandIn

void StandIn::WriteConfig() {
  fs::create_directories(board_->HostPath("/.board/standins/" + name_));
}

// The value is quoted for the shell but the name is written as it stands, so it must be a valid
// shell variable name. Lines pile up: Status(3) followed by Status(0) leaves two status lines, and
// the second one counts.
StandIn& StandIn::Setting(std::string_view name, std::string_view value) {
  WriteConfig();
  // Shell assignments, sourced by the stand-in: a later line wins.
  std::ofstream(board_->HostPath("/.board/standins/" + name_ + "/config"), std::ios::app)
      << name << "=" << frame::ShellQuote(value) << "\n";
  return *this;
}

StandIn& StandIn::Status(int status) {
  return Setting("status", std::to_string(status));
}

StandIn& StandIn::FailTimes(int times, int status) {
  Setting("fail_times", std::to_string(times));
  return Setting("fail_status", std::to_string(status));
}

// Replaces the whole text on each call, unlike Setting, which appends.
StandIn& StandIn::Output(std::string_view text) {
  WriteConfig();
  board_->WriteHostFile(board_->HostPath("/.board/standins/" + name_ + "/output"), text, 0644);
  return *this;
}

int StandIn::CallCount() const {
  return static_cast<int>(board_->Calls(name_).size());
}

// ---------------------------------------------------------------- HttpServer

std::map<std::string, std::string>& HttpServer::Rule(std::string_view path) {
  enabled_ = true;
  return rules_[std::string(path)];
}

// The content goes to disk right away, while rules stay in memory until a run starts. A path with
// a leading slash gives a double slash in the file name, which the system reads as one.
HttpServer& HttpServer::Serve(std::string_view path, std::string_view content) {
  enabled_ = true;
  board_->WriteHostFile(board_->folder_ + "/srv/http/" + std::string(path), content, 0644);
  return *this;
}

// Without a body argument, a body set by an earlier call for the same path stays in the rule.
HttpServer& HttpServer::Status(std::string_view path, int status, std::optional<std::string> body) {
  auto& rule = Rule(path);
  rule["status"] = std::to_string(status);
  if (body) rule["body"] = JsonString(*body);
  return *this;
}

HttpServer& HttpServer::Redirect(std::string_view path, std::string_view target, int code) {
  auto& rule = Rule(path);
  rule["redirect"] = JsonString(target);
  rule["code"] = std::to_string(code);
  return *this;
}

HttpServer& HttpServer::Stall(std::string_view path, std::size_t after, double seconds, int times) {
  auto& rule = Rule(path);
  rule["stall_after"] = std::to_string(after);
  // to_string writes six decimals, so 1.5 seconds becomes 1.500000, which is still a valid JSON
  // number.
  rule["stall_seconds"] = std::to_string(seconds);
  rule["stall_times"] = std::to_string(times);
  return *this;
}

HttpServer& HttpServer::NoLength(std::string_view path) {
  Rule(path)["no_length"] = "true";
  return *this;
}

HttpServer& HttpServer::NoRange(std::string_view path) {
  Rule(path)["no_range"] = "true";
  return *this;
}

HttpServer& HttpServer::Rate(std::string_view path, std::size_t bytes_per_second) {
  Rule(path)["rate"] = std::to_string(bytes_per_second);
  return *this;
}

// The name is passed on to the launcher by LauncherArgs. An empty name leaves HTTPS off, though
// the plain server is still enabled.
HttpServer& HttpServer::Https(std::string_view certificate) {
  enabled_ = true;
  https_ = certificate;
  return *this;
}

HttpServer& HttpServer::TlsVersions(std::string_view lowest, std::string_view highest) {
  auto& versions = Rule(" tls");  // a key no request path can be (board/servers/httpd.py)
  versions["lowest"] = JsonString(lowest);
  versions["highest"] = JsonString(highest);
  return *this;
}

// ---------------------------------------------------------------- Board

Board::Board() {
  folder_ = TestWorkFolder(BOARD_WORK_DIR, "board");
  root_ = folder_ + "/root";
  std::error_code ignored;
  // Clears what an earlier run may have kept in this folder, so the test does not start from old
  // files or logs.
  fs::remove_all(folder_, ignored);
  fs::create_directories(folder_ + "/srv/http");
  fs::create_directories(folder_ + "/srv/tftp");
  fs::create_directories(folder_ + "/srv/ftp");
  fs::create_directories(folder_ + "/log");
  RunResult made = RunProcess({LauncherPath(), "--root", root_, "--prepare"}, {});
  if (made.status != 0) {
    // A constructor has no status to return, so the failure is recorded on the running test, which
    // carries on.
    ADD_FAILURE() << "cannot make the board root " << root_ << ": " << made.err;
  }
}

Board::~Board() {
  // HasFailure looks at the current test up to this moment, so a failure recorded after the board
  // is destroyed does not keep its folder. BOARD_KEEP counts as soon as it is set, even to an
  // empty value.
  bool keep = std::getenv("BOARD_KEEP") != nullptr || ::testing::Test::HasFailure();
  if (keep) {
    std::fprintf(stderr, "board kept at %s\n", folder_.c_str());
    return;
  }
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::string Board::HostPath(std::string_view board_path) const {
  return PathUnderRoot(root_, board_path);
}

void Board::WriteHostFile(const std::string& host_path, std::string_view content, mode_t mode) {
  fs::create_directories(fs::path(host_path).parent_path());
  // A new file each time: never write through into a file shared with another root.
  std::error_code ignored;
  fs::remove(host_path, ignored);
  {
    std::ofstream out(host_path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) ADD_FAILURE() << "cannot write " << host_path;
  }
  // The stream creates the file with permissions cut down by the umask; chmod sets exactly the
  // requested mode, once the stream is closed.
  chmod(host_path.c_str(), mode);
}

Board& Board::Fact(std::string_view name, std::string_view content) {
  return WriteFile("/proc/" + std::string(name), content);
}

Board& Board::WriteFile(std::string_view path, std::string_view content, mode_t mode) {
  WriteHostFile(HostPath(path), content, mode);
  return *this;
}

Board& Board::MakeDirectory(std::string_view path) {
  fs::create_directories(HostPath(path));
  return *this;
}

Board& Board::Remove(std::string_view path) {
  std::error_code ignored;
  fs::remove_all(HostPath(path), ignored);
  return *this;
}

// The whole content is built in memory before it is written, so a large size costs that much
// memory.
Board& Board::Device(std::string_view path, std::size_t size, uint8_t fill) {
  return WriteFile(path, std::string(size, static_cast<char>(fill)));
}

Board& Board::VersionFile(std::string_view content) {
  return WriteFile("/program/.version", content);
}

Board& Board::PublicKey(std::string_view pem) {
  return WriteFile("/.pub_key", pem);
}

Board& Board::Package(std::string_view directory, std::string_view content) {
  return WriteFile(std::string(directory) + "/Program.bin", content);
}

// The launcher's argument puts the source first and the target second, the reverse of this
// method's parameters, with a colon between them. It runs at once on the existing root, so the
// program is there for later runs.
Board& Board::InstallProgram(std::string_view board_path, std::string_view host_file) {
  RunResult installed = RunProcess({LauncherPath(), "--root", root_, "--install",
                                    std::string(host_file) + ":" + std::string(board_path), "--prepare"},
                                   {});
  if (installed.status != 0) ADD_FAILURE() << "cannot install " << host_file << ": " << installed.err;
  return *this;
}

// Runs the script on each call. If it fails, the test is marked as failed and the file is still
// tried, giving an empty string when it cannot be read.
std::string Board::TestCaPem() {
  RunResult made = RunProcess({std::string(BOARD_SOURCE_DIR) + "/lib/make-certs", BOARD_TLS_DIR}, {});
  if (made.status != 0) ADD_FAILURE() << "cannot make the test certificates: " << made.err;
  return ReadHostFile(std::string(BOARD_TLS_DIR) + "/ca.pem").value_or("");
}

Board& Board::TrustTestCa() {
  return WriteFile("/etc/ssl/certs/ca-certificates.crt", TestCaPem());
}

// Stored in memory and turned into a launcher option at the next run, as with Env and Timeout. It
// therefore does not stop the test from writing to the path between runs.
Board& Board::ReadOnly(std::string_view path) {
  read_only_.emplace_back(path);
  return *this;
}

Board& Board::Env(std::string_view name, std::string_view value) {
  // A later value of a name replaces the earlier one (a process would see the first).
  const std::string prefix = std::string(name) + "=";
  std::erase_if(env_, [&prefix](const std::string& entry) { return entry.starts_with(prefix); });
  env_.push_back(prefix + std::string(value));
  return *this;
}

Board& Board::Timeout(int seconds) {
  timeout_ = seconds;
  return *this;
}

Board& Board::ServeTftp(std::string_view name, std::string_view content) {
  tftp_ = true;
  WriteHostFile(folder_ + "/srv/tftp/" + std::string(name), content, 0644);
  return *this;
}

Board& Board::ServeFtp(std::string_view name, std::string_view content) {
  ftp_ = true;
  WriteHostFile(folder_ + "/srv/ftp/" + std::string(name), content, 0644);
  return *this;
}

// Also switches the FTP server on, even when no file has been served; its folder exists since the
// constructor.
Board& Board::FtpAccount(std::string_view user, std::string_view password) {
  ftp_ = true;
  ftp_user_ = user;
  ftp_password_ = password;
  return *this;
}

// Writes one JSON object with a member for each path, for example {"/a": {"rate": 100, "status":
// 404}}. Paths and keys are quoted here, while values go in as the setters stored them. The file
// is replaced each time.
void Board::WriteHttpRules() const {
  std::string json = "{";
  bool first_rule = true;
  for (const auto& [path, members] : http_.rules_) {
    json += (first_rule ? "" : ", ") + JsonString(path) + ": {";
    first_rule = false;
    bool first_member = true;
    for (const auto& [key, value] : members) {
      json += (first_member ? "" : ", ") + JsonString(key) + ": " + value;
      first_member = false;
    }
    json += "}";
  }
  json += "}\n";
  std::ofstream(folder_ + "/srv/http-rules.json", std::ios::trunc) << json;
}

// Besides building the arguments it writes the HTTP rules file, so the rules in force are those
// set by the time a run starts. Each optional server is passed on only if a setter enabled it.
std::vector<std::string> Board::LauncherArgs() const {
  std::vector<std::string> args = {LauncherPath(),           "--root",        root_,           "--timeout",
                                   std::to_string(timeout_), "--server-logs", folder_ + "/log"};
  for (const std::string& path : read_only_) {
    args.push_back("--ro");
    args.push_back(path);
  }
  for (const std::string& entry : env_) {
    args.push_back("--env");
    args.push_back(entry);
  }
  if (tftp_) {
    args.push_back("--tftp");
    args.push_back(folder_ + "/srv/tftp");
  }
  if (ftp_) {
    args.insert(args.end(), {"--ftp", folder_ + "/srv/ftp", "--ftp-user", ftp_user_, "--ftp-password", ftp_password_});
  }
  if (http_.enabled_) {
    WriteHttpRules();
    args.insert(args.end(), {"--http", folder_ + "/srv/http", "--http-rules", folder_ + "/srv/http-rules.json"});
    if (!http_.https_.empty()) args.insert(args.end(), {"--https", http_.https_});
  }
  return args;
}

RunResult Board::Run(const std::vector<std::string>& command, std::string_view input) {
  std::vector<std::string> args = LauncherArgs();
  // The separator keeps the command's own options, such as -local, apart from the launcher's.
  args.push_back("--");
  args.insert(args.end(), command.begin(), command.end());
  return RunProcess(args, input);
}

RunResult Board::Shell(std::string_view script, std::string_view input) {
  return Run({"/bin/sh", "-c", std::string(script)}, input);
}

TerminalChild StartOnTerminal(const std::vector<std::string>& args) {
  TerminalChild child;
  std::vector<char*> argv = ArgvOf(args);
  // O_NOCTTY keeps the terminal from becoming the test process's own controlling terminal.
  // Close-on-exec keeps the master out of the started program, so closing it in the parent really
  // hangs up the terminal.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return child;
  if (grantpt(master) != 0 || unlockpt(master) != 0) {
    close(master);
    return child;
  }
  // ptsname returns a static buffer, so the name is copied at once, before the fork.
  std::string slave_name = ptsname(master);
  pid_t pid = fork();
  if (pid < 0) {
    close(master);
    return child;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Only a session leader without a controlling terminal can acquire one, so setsid has to come
    // before TIOCSCTTY.
    setsid();
    int slave = open(slave_name.c_str(), O_RDWR);
    if (slave < 0) _exit(126);
    ioctl(slave, TIOCSCTTY, 0);
    termios settings;
    // Done before exec, so the program's first output is already covered. With output processing
    // on, a newline would arrive as "\r\n"; with echo on, typed replies would show up in the
    // output and could match a later wait_for.
    if (tcgetattr(slave, &settings) == 0) {
      // What the program writes arrives as written; what the test types is not echoed.
      settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
      tcsetattr(slave, TCSANOW, &settings);
    }
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    // If descriptors 0 to 2 were closed at the start, the terminal itself may have landed on one
    // of them, and closing it would take away a standard stream.
    if (slave > 2) close(slave);
    execv(argv[0], argv.data());
    _exit(127);
  }
  child.master = master;
  child.pid = pid;
  return child;
}

// Blocks until something is shown and returns after one successful read, so the caller can look
// for a prompt between chunks.
bool ReadTerminal(int master, std::string* shown) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) {
      shown->append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;  // EIO: no process has the terminal open any more
  }
}

int FinishOnTerminal(const TerminalChild& child) {
  // Closing comes before waiting: the hang-up sends SIGHUP to a program still sitting at a prompt,
  // which would otherwise be waited for endlessly. If that signal ends it, the status is 128 + 1 =
  // 129.
  close(child.master);
  return WaitForExit(child.pid);
}

// Both output streams arrive through the terminal, so everything lands in out and err stays empty.
// Dialogue steps whose prompt never appears are not reported; the test has to check the output.
RunResult Board::RunOnTerminal(const std::vector<std::string>& command, const std::vector<Exchange>& dialogue) {
  RunResult result;
  std::vector<std::string> args = LauncherArgs();
  args.push_back("--");
  args.insert(args.end(), command.begin(), command.end());
  const TerminalChild child = StartOnTerminal(args);
  if (child.pid < 0) return result;
  const int master = child.master;

  std::size_t next = 0;
  std::size_t searched_from = 0;
  for (;;) {
    // One chunk may hold several prompts, so this answers as many steps as it can before reading
    // again. The search covers all output gathered so far, which also finds a prompt split between
    // two reads.
    while (next < dialogue.size()) {
      std::size_t found = result.out.find(dialogue[next].wait_for, searched_from);
      if (found == std::string::npos) break;
      // Moving past the match keeps one prompt from answering two steps. If two steps both wait
      // for "Password: " and the first is found at 0, the next search starts at 10 and needs a
      // second occurrence.
      searched_from = found + dialogue[next].wait_for.size();
      const std::string& reply = dialogue[next].reply;
      if (write(master, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
      ++next;
    }
    if (!ReadTerminal(master, &result.out)) break;
  }
  result.status = FinishOnTerminal(child);
  return result;
}

std::optional<std::string> Board::ReadFile(std::string_view path) const {
  return ReadHostFile(HostPath(path));
}

bool Board::Exists(std::string_view path) const {
  std::error_code ignored;
  // Looks at the link itself instead of following it, so a dangling link counts as present, and an
  // absolute link is not resolved against this machine's own files.
  return fs::symlink_status(HostPath(path), ignored).type() != fs::file_type::not_found;
}

std::string Board::UpdateLog() const {
  return ReadFile("/var/runtime/log/update.log").value_or("");
}

std::optional<std::string> Board::ProgressFile() const {
  return ReadFile("/tmp/update_rate.log");
}

std::optional<std::string> Board::DownloadStatusFile() const {
  return ReadFile("/tmp/download_stat.log");
}

std::string Board::ResetHook() const {
  return ReadFile("/proc/rmc/test").value_or("");
}

// Splits at every tab and keeps empty words: "mt", tab, tab, "x" gives program "mt" with the
// arguments "" and "x". A line without a tab is a call without arguments.
std::vector<Call> ParseCallsLog(const std::string& text) {
  std::vector<Call> calls;
  for (const std::string& line : SplitLines(text)) {
    Call call;
    std::size_t start = 0;
    bool first = true;
    for (;;) {
      std::size_t tab = line.find('\t', start);
      std::string word = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
      if (first) {
        call.program = word;
        first = false;
      } else {
        call.args.push_back(word);
      }
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<Call> Board::Calls() const {
  return ParseCallsLog(ReadFile("/.board/calls.log").value_or(""));
}

// Takes the list by value so the matching calls can be moved out of it. The comparison uses the
// file name alone, so the same program called through different folders is counted together.
std::vector<Call> CallsNamed(std::vector<Call> calls, std::string_view name) {
  std::vector<Call> selected;
  for (Call& call : calls) {
    if (call.Name() == name) selected.push_back(std::move(call));
  }
  return selected;
}

std::vector<Call> Board::Calls(std::string_view name) const {
  return CallsNamed(Calls(), name);
}

std::vector<InitSignal> ParseSignalsLog(const std::string& text) {
  std::vector<InitSignal> signals;
  for (const std::string& line : SplitLines(text)) {
    std::size_t space = line.find(' ');
    InitSignal signal;
    // For "SIGTERM 42" the space is at 7, so the name is the first 7 characters and the number is
    // read from index 8. Without a space the whole line is the name and sender stays 0.
    signal.name = line.substr(0, space);
    if (space != std::string::npos) signal.sender = std::atoi(line.c_str() + space + 1);
    signals.push_back(signal);
  }
  return signals;
}

int CountTermSignals(const std::vector<InitSignal>& signals) {
  int count = 0;
  for (const InitSignal& signal : signals) count += signal.name == "SIGTERM" ? 1 : 0;
  return count;
}

std::vector<InitSignal> Board::InitSignals() const {
  return ParseSignalsLog(ReadFile("/.board/signals.log").value_or(""));
}

int Board::TermSignalsToInit() const {
  return CountTermSignals(InitSignals());
}

std::vector<HttpRequest> Board::HttpRequests() const {
  std::vector<HttpRequest> requests;
  for (const std::string& line : SplitLines(ReadHostFile(folder_ + "/log/http-requests.log").value_or(""))) {
    HttpRequest request;
    request.scheme = JsonField(line, "scheme");
    request.method = JsonField(line, "method");
    request.path = JsonField(line, "path");
    request.range = JsonField(line, "range");
    request.status = std::atoi(JsonField(line, "status").c_str());
    request.tls = JsonField(line, "tls");
    requests.push_back(request);
  }
  return requests;
}

// The name is used directly as the log's file name, so a misspelt server gives the same empty
// string as a missing log.
std::string Board::ServerLog(std::string_view server) const {
  return ReadHostFile(folder_ + "/log/" + std::string(server) + ".log").value_or("");
}

}  // namespace board
