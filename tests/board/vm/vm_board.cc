/*
 * Runs a virtual machine as a test board and drives it from the host. Before the boot, setters
 * edit a copy of the root template, write fact files or record values; Boot turns these into
 * launcher arguments, then waits for the machine to connect to a control socket and say READY.
 * After that Agent carries the requests: it leaves a script in the shared folder, sends RUN with
 * an id, waits for DONE with the same id and picks up the output from the share. Many calls boot
 * the machine on demand, so choices that become launcher arguments have to come first. Once the
 * machine has failed, Boot does not start it again.
 */
#include "board/vm/vm_board.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "board/host_util.h"
#include "frame/shell_quote.h"

namespace board {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Inside the machine: the shared folder and the request tool.
constexpr char kGuestShare[] = "/vm/share";
// Erases, writes and bad-block queries of flash devices go through this tool; ReadDevice uses dd
// instead.
constexpr char kGuestTool[] = "/vm/bin/vm-mtd";
// Time the harness allows its own short requests.
constexpr int kRequestSeconds = 120;

// Creates missing parent folders. Returns false when the file cannot be opened or written, for
// instance because the path is a folder that is not empty.
bool WriteHostFile(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::error_code ignored;
  // A symbolic link at this path would otherwise be followed and its target overwritten, and a
  // hard link would change the file's other names too.
  fs::remove(path, ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out);
}

// Steps back from newline to newline, so a newline at the very end uses up one step and the result
// starts with the newline it stopped at: for "a\nb\nc\n" and 2 lines it returns "\nc\n". A text
// with fewer newlines comes back whole.
std::string Tail(const std::string& text, std::size_t lines) {
  std::size_t at = text.size();
  while (lines > 0 && at > 0) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
    --lines;
  }
  return text.substr(at);
}

// Runs a program of this machine to its end; its output goes to `log`.
int RunHost(const std::vector<std::string>& args, std::string* log) {
  int out[2];
  // Both ends close on exec; the program keeps just the copies that dup2 makes as descriptors 1
  // and 2, since dup2 does not carry the close-on-exec flag over.
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  // The pointers refer to the strings in `args`. The list is built before the fork so that the
  // child has nothing to allocate between fork and exec.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // If the test program is killed, the child goes with it instead of running on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    execv(argv[0], argv.data());
    // Reached when execv fails. _exit leaves the child's copies of the parent's stdio buffers
    // unflushed and runs no exit handlers; 127 is the shell's status for a command that cannot be
    // found.
    _exit(127);
  }
  // While the parent holds a write end, read never reports the end of the output and the loop
  // below would not finish.
  close(out[1]);
  char buffer[4096];
  for (;;) {
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      // The output is drained even without a log, because a program writing into a full pipe would
      // block and never exit.
      if (log != nullptr) log->append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A death by signal is reported the way a shell does it: SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads the layout as words per line: a line starting with a digit is a partition (number, name,
// offset, size), other known first words set a chip or RAM value, and blank or # lines are
// skipped. Base 0 lets numbers be decimal or 0x hex. VmFlashDevice uses the position in the result
// as the device number, so the layout must list its partitions as 1, 2, 3 and so on, in that
// order.
std::vector<VmMtd> LoadFlash() {
  std::vector<VmMtd> flash;
  std::ifstream in(VM_FLASH_LAYOUT);
  uint64_t chip_size = 0x10000000;
  uint32_t erase_size = 0x20000;
  uint64_t ram_size = 0;
  uint32_t ram_erase = 0;
  std::vector<VmMtd> parts;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    if (!(words >> first) || first[0] == '#') continue;
    std::string a, b, c;
    words >> a >> b >> c;
    if (first == "chip-erase-size") erase_size = static_cast<uint32_t>(std::stoul(a, nullptr, 0));
    if (first == "chip-size") chip_size = std::stoull(a, nullptr, 0);
    if (first == "ram-size") ram_size = std::stoull(a, nullptr, 0);
    if (first == "ram-erase-size") ram_erase = static_cast<uint32_t>(std::stoul(a, nullptr, 0));
    if (first[0] >= '0' && first[0] <= '9') {
      VmMtd part;
      part.number = std::stoi(first);
      part.name = a;
      part.offset = std::stoull(b, nullptr, 0);
      part.size = std::stoull(c, nullptr, 0);
      parts.push_back(part);
    }
  }
  // The whole chip takes position 0. Partitions get their erase size here rather than while
  // reading, so the chip-erase-size line may stand anywhere in the layout.
  flash.push_back({0, "NAND simulator partition 0", 0, chip_size, erase_size, true});
  for (VmMtd& part : parts) {
    part.erase_size = erase_size;
    flash.push_back(part);
  }
  // The RAM device takes the next free number: with seven partitions the list holds eight entries
  // by now, and it becomes /dev/mtd8. It is marked as not NAND, which makes BadBlock refuse it.
  flash.push_back({static_cast<int>(flash.size()), "mtdram test device", 0, ram_size, ram_erase, false});
  return flash;
}

}  // namespace

::testing::AssertionResult SameBytes(std::string_view actual, std::string_view expected) {
  // The message names the first difference rather than printing whole images. "abc" against "abd"
  // reports offset 0x2 with 0x63, expected 0x64; "ab" against "abc" reports that the first 0x2
  // bytes agree, with both sizes.
  std::size_t common = std::min(actual.size(), expected.size());
  std::size_t at = 0;
  while (at < common && actual[at] == expected[at]) ++at;
  if (at == common && actual.size() == expected.size()) return ::testing::AssertionSuccess();
  char where[160];
  if (at < common) {
    std::snprintf(where, sizeof where, "bytes differ first at offset 0x%zx: 0x%02x, expected 0x%02x", at,
                  static_cast<unsigned char>(actual[at]), static_cast<unsigned char>(expected[at]));
  } else {
    std::snprintf(where, sizeof where, "the first 0x%zx bytes agree", at);
  }
  return ::testing::AssertionFailure() << where << " (size 0x" << std::hex << actual.size() << ", expected 0x"
                                       << expected.size() << ")";
}

const std::vector<VmMtd>& VmFlash() {
  // The layout is read on the first call and kept for the life of the test program, so references
  // into the list stay valid.
  static const std::vector<VmMtd> flash = LoadFlash();
  return flash;
}

// Throws instead of recording a test failure, because it has to return a reference and there is no
// device to refer to.
const VmMtd& VmFlashDevice(int number) {
  const std::vector<VmMtd>& flash = VmFlash();
  if (number < 0 || number >= static_cast<int>(flash.size())) {
    throw std::out_of_range("no /dev/mtd" + std::to_string(number) + " on the VM board");
  }
  return flash[static_cast<std::size_t>(number)];
}

// ---------------------------------------------------------------- VmStandIn

VmStandIn& VmStandIn::Setting(std::string_view name, std::string_view value) {
  // Settings pile up as name=value lines and the whole config is written again after each one. A
  // name set twice stands there twice, the later line last. The value is shell-quoted, while the
  // name goes in as it is.
  board_->standin_config_[name_] += std::string(name) + "=" + frame::ShellQuote(value) + "\n";
  board_->WriteStandInConfig(name_);
  return *this;
}

VmStandIn& VmStandIn::Status(int status) {
  return Setting("status", std::to_string(status));
}

VmStandIn& VmStandIn::FailTimes(int times, int status) {
  Setting("fail_times", std::to_string(times));
  return Setting("fail_status", std::to_string(status));
}

// The text has a file of its own beside the config, so a second call replaces the first text
// instead of adding to it.
VmStandIn& VmStandIn::Output(std::string_view text) {
  board_->WriteFile("/.board/standins/" + name_ + "/output", text);
  return *this;
}

// Reads the call log afresh, so the count covers the calls logged up to now.
int VmStandIn::CallCount() const {
  return static_cast<int>(board_->Calls(name_).size());
}

void VmBoard::WriteStandInConfig(const std::string& name) {
  WriteFile("/.board/standins/" + name + "/config", standin_config_[name]);
}

// ---------------------------------------------------------------- VmBoard

VmBoard::VmBoard() {
  folder_ = TestWorkFolder(VM_WORK_DIR, "vm");
  root_ = folder_ + "/root";
  share_ = folder_ + "/share";
  std::error_code ignored;
  // A kept folder from an earlier run must be gone before the copy: cp into an existing root
  // folder would put the template inside it as a subfolder.
  fs::remove_all(folder_, ignored);
  fs::create_directories(share_ + "/cmd");
  fs::create_directories(share_ + "/xfer");
  std::string log;
  if (RunHost({"/bin/cp", "-a", BOARD_TEMPLATE_DIR, root_}, &log) != 0) {
    ADD_FAILURE() << "cannot copy the board root template " << BOARD_TEMPLATE_DIR << ": " << log;
  }
  // The path of a Unix socket has to fit in the short sun_path array, so the socket gets a brief
  // folder under /tmp instead of a place in the work folder. If that folder cannot be made,
  // socket_dir_ stays empty and Boot reports it.
  char socket_dir[] = "/tmp/vmctl.XXXXXX";
  if (mkdtemp(socket_dir) != nullptr) socket_dir_ = socket_dir;
}

VmBoard::~VmBoard() {
  // The machine has to stop before the folders it was started with are removed.
  PowerOff();
  if (!socket_dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(socket_dir_, ignored);
  }
  // BOARD_KEEP counts as soon as it is set, even to an empty value. A failed test keeps its folder
  // as well.
  bool keep = std::getenv("BOARD_KEEP") != nullptr || ::testing::Test::HasFailure();
  if (keep) {
    std::fprintf(stderr, "VM board kept at %s\n", folder_.c_str());
    if (::testing::Test::HasFailure()) {
      std::fprintf(stderr, "end of its console:\n%s\n", Tail(ConsoleLog(), 25).c_str());
    }
    return;
  }
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::string VmBoard::HostPath(std::string_view board_path) const {
  return PathUnderRoot(root_, board_path);
}

std::string VmBoard::ConsoleLog() const {
  return ReadHostFile(folder_ + "/console.log").value_or("");
}

// --- the machine

VmBoard& VmBoard::BadBlock(int mtd, uint32_t block) {
  const VmMtd& device = VmFlashDevice(mtd);
  if (Booted()) {
    ADD_FAILURE() << "bad blocks are chosen before the boot";
  } else if (!device.nand) {
    ADD_FAILURE() << "/dev/mtd" << mtd << " is not NAND: it has no bad blocks";
  } else if (static_cast<uint64_t>(block) * device.erase_size >= device.size) {
    ADD_FAILURE() << "/dev/mtd" << mtd << " has no erase block " << block;
  } else {
    // Blocks are given from the start of the partition, while the launcher wants them from the
    // start of the chip. With an erase size of 0x20000, block 3 of a partition at 0x200000 is chip
    // block 16 + 3 = 19. The range check above multiplies in 64 bits, since block 0x8000 times
    // 0x20000 would wrap to 0 in 32 bits.
    bad_chip_blocks_.push_back(static_cast<uint32_t>(device.offset / device.erase_size) + block);
  }
  return *this;
}

VmBoard& VmBoard::Storage(std::string_view kind) {
  if (Booted()) ADD_FAILURE() << "the storage is chosen before the boot";
  storage_ = kind;
  return *this;
}

VmBoard& VmBoard::KernelCommandLine(std::string_view words) {
  if (Booted()) ADD_FAILURE() << "the kernel command line is chosen before the boot";
  // Calls add up: "quiet" and then "debug" give "quiet debug".
  cmdline_ += (cmdline_.empty() ? "" : " ") + std::string(words);
  return *this;
}

// Becomes a launcher argument at the boot, so a call on a running machine does not resize it.
VmBoard& VmBoard::Memory(int mib) {
  memory_mib_ = mib;
  return *this;
}

// Handed to the launcher as its --timeout for the machine as a whole; Timeout is the limit for a
// single Run.
VmBoard& VmBoard::Lifetime(int seconds) {
  lifetime_ = seconds;
  return *this;
}

// One limit for the whole boot: the wait for the control connection and the wait for READY share
// it.
VmBoard& VmBoard::BootTimeout(int seconds) {
  boot_timeout_ = seconds;
  return *this;
}

// --- the board drivers

VmBoard& VmBoard::PartInfo(std::string_view name, std::string_view device_path) {
  // The table is rebuilt from all names set so far and written whole, because a write replaces the
  // earlier table. Setting a name again changes its device. Before the boot the table goes into a
  // fact file that Boot passes on.
  part_info_[std::string(name)] = device_path;
  std::string table;
  for (const auto& [partition, path] : part_info_) table += partition + " " + path + "\n";
  if (Booted()) {
    Agent("printf %s " + frame::ShellQuote(table) + " >/proc/board_hal/partinfo", {}, kRequestSeconds);
  } else {
    WriteHostFile(folder_ + "/facts/partinfo", table);
  }
  return *this;
}

// Before the boot the value is just remembered, and Boot puts it into the setup script; on a
// running machine it goes to the driver at once. NvramError works the same way.
VmBoard& VmBoard::PartInfoError(int error) {
  part_info_error_ = error;
  if (Booted()) Agent("echo " + std::to_string(error) + " >/proc/board_hal/partinfo_errno", {}, kRequestSeconds);
  return *this;
}

VmBoard& VmBoard::NvramError(int error) {
  nvram_error_ = error;
  if (Booted()) Agent("echo " + std::to_string(error) + " >/proc/board_hal/nvram_errno", {}, kRequestSeconds);
  return *this;
}

// --- what the board holds

VmBoard& VmBoard::Fact(std::string_view name, std::string_view content) {
  if (name == "cmdline") {
    // Takes the first line without its newline. When there is no newline, find returns npos and
    // substr takes the whole content.
    std::string line(content.substr(0, content.find('\n')));
    if (Booted()) {
      ADD_FAILURE() << "the kernel command line is chosen before the boot";
    } else {
      KernelCommandLine(line);
    }
  } else if (name == "board_type" || name == "uboot_rev" || name == "env" || name == "rmc/test") {
    if (Booted()) {
      WriteFile("/proc/" + std::string(name), content);
    } else {
      // The slash would make a subfolder of facts, so the file is called rmc_test; Boot turns the
      // name back into rmc/test for the launcher.
      std::string file(name == "rmc/test" ? "rmc_test" : name);
      WriteHostFile(folder_ + "/facts/" + file, content);
    }
  } else {
    ADD_FAILURE() << "/proc/" << name << " is the kernel's on the VM board";
  }
  return *this;
}

VmBoard& VmBoard::WriteFile(std::string_view path, std::string_view content, mode_t mode) {
  if (!Booted()) {
    std::string host = HostPath(path);
    if (!WriteHostFile(host, content)) ADD_FAILURE() << "cannot write " << host;
    // Set explicitly, so the umask of the test program does not change the mode the board sees.
    chmod(host.c_str(), mode);
    return *this;
  }
  // Commands and transfers draw their numbers from one counter, and a number is not used twice, so
  // their files in the share cannot collide.
  std::string name = "w" + std::to_string(next_command_++);
  if (!WriteHostFile(share_ + "/xfer/" + name, content)) ADD_FAILURE() << "cannot write the share folder";
  std::string source = std::string(kGuestShare) + "/xfer/" + name;
  std::string target = frame::ShellQuote(path);
  std::string script;
  // A /proc entry cannot be removed or replaced by a new file, so the content is written into the
  // existing entry and `mode` has no effect.
  if (path.substr(0, 6) == "/proc/") {
    script = "cat " + source + " >" + target;
  } else {
    char octal[16];
    std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
    // Removing the target first makes cp create a new file. Otherwise it would write through a
    // symbolic link, or fail with ETXTBSY on a program that is running.
    script = "mkdir -p \"$(dirname " + target + ")\" && rm -f " + target + " && cp " + source + " " + target +
             " && chmod " + octal + " " + target;
  }
  // The status is saved before the staged file is removed; without that, a successful rm would
  // hide a failed copy.
  RunResult done = Agent(script + "; rc=$?; rm -f " + source + "; exit $rc", {}, kRequestSeconds);
  if (done.status != 0) ADD_FAILURE() << "cannot write " << path << " on the VM board: " << done.err;
  return *this;
}

VmBoard& VmBoard::MakeDirectory(std::string_view path) {
  if (!Booted()) {
    fs::create_directories(HostPath(path));
  } else if (Agent("mkdir -p " + frame::ShellQuote(path), {}, kRequestSeconds).status != 0) {
    ADD_FAILURE() << "cannot make " << path << " on the VM board";
  }
  return *this;
}

// A path that does not exist is no error, before the boot or after it.
VmBoard& VmBoard::Remove(std::string_view path) {
  if (!Booted()) {
    std::error_code ignored;
    fs::remove_all(HostPath(path), ignored);
  } else {
    Agent("rm -rf " + frame::ShellQuote(path), {}, kRequestSeconds);
  }
  return *this;
}

VmBoard& VmBoard::Device(std::string_view path, std::size_t size, uint8_t fill) {
  constexpr std::string_view kMtd = "/dev/mtd";
  // Just "/dev/mtd" followed by digits is flash. Names such as "/dev/mtd0ro" or "/dev/mtdblock0"
  // fail the digit test and become ordinary files of `size` fill bytes.
  if (path.substr(0, kMtd.size()) != kMtd || path.size() == kMtd.size() ||
      path.find_first_not_of("0123456789", kMtd.size()) != std::string_view::npos) {
    return WriteFile(path, std::string(size, static_cast<char>(fill)));
  }
  int mtd = std::stoi(std::string(path.substr(kMtd.size())));
  const VmMtd& device = VmFlashDevice(mtd);
  if (size > device.size) {
    ADD_FAILURE() << path << " holds " << device.size << " bytes, not " << size;
    return *this;
  }
  // Flash exists in the running machine alone, so this call boots it, and launcher choices such as
  // BadBlock or Storage must already have been made.
  if (!Boot()) return *this;
  // The whole device is erased even when `size` is smaller, so what lies past the filled part
  // reads as 0xff.
  RunResult erased = Agent(std::string(kGuestTool) + " erase " + std::string(path), {}, kRequestSeconds);
  if (erased.status != 0) ADD_FAILURE() << "cannot erase " << path << ": " << erased.out << erased.err;
  // Erased flash already reads as 0xff, so that fill needs no write.
  if (fill != 0xff && size > 0) WriteMtd(mtd, 0, std::string(size, static_cast<char>(fill)));
  return *this;
}

VmBoard& VmBoard::VersionFile(std::string_view content) {
  return WriteFile("/program/.version", content);
}

VmBoard& VmBoard::PublicKey(std::string_view pem) {
  return WriteFile("/.pub_key", pem);
}

VmBoard& VmBoard::Package(std::string_view directory, std::string_view content) {
  return WriteFile(std::string(directory) + "/Program.bin", content);
}

VmBoard& VmBoard::InstallProgram(std::string_view board_path, std::string_view host_file) {
  std::string install = std::string(BOARD_SOURCE_DIR) + "/lib/install-program";
  std::string log;
  // Before the boot the install script works directly on the root folder. Later it fills a stage
  // in the share, and the machine copies the stage into its own root.
  if (!Booted()) {
    if (RunHost({install, root_, std::string(host_file), std::string(board_path)}, &log) != 0) {
      ADD_FAILURE() << "cannot install " << host_file << ": " << log;
    }
    return *this;
  }
  std::string name = "i" + std::to_string(next_command_++);
  std::string stage = share_ + "/xfer/" + name;
  fs::create_directories(stage + "/lib");
  if (RunHost({install, stage, std::string(host_file), std::string(board_path)}, &log) != 0) {
    ADD_FAILURE() << "cannot install " << host_file << ": " << log;
    return *this;
  }
  // Libraries the board already has stay as they are.
  std::string guest = std::string(kGuestShare) + "/xfer/" + name;
  // The libraries are copied one by one and the staged lib folder is then deleted, so the copy of
  // everything else cannot overwrite a library that is already there.
  RunResult copied = Agent("cd " + guest +
                               " && for f in lib/*; do [ -e \"/$f\" ] || cp -a \"$f\" /lib/; done; rm -rf lib; cp -a . "
                               "/ && cd / && rm -rf " +
                               guest,
                           {}, kRequestSeconds);
  if (copied.status != 0) ADD_FAILURE() << "cannot install " << host_file << " on the VM board: " << copied.err;
  return *this;
}

// --- runs

VmBoard& VmBoard::ReadOnly(std::string_view path) {
  if (!Booted()) {
    read_only_.emplace_back(path);  // bound once the machine is up
    return *this;
  }
  // The path is bound onto itself and that mount alone is then made read-only, since Linux needs a
  // separate remount for the flag. The rest of the file system stays writable.
  std::string quoted = frame::ShellQuote(path);
  RunResult bound =
      Agent("mount --bind " + quoted + " " + quoted + " && mount -o remount,bind,ro " + quoted, {}, kRequestSeconds);
  if (bound.status != 0) ADD_FAILURE() << "cannot make " << path << " read-only: " << bound.err;
  return *this;
}

VmBoard& VmBoard::Env(std::string_view name, std::string_view value) {
  // Holds for all later Run and Shell calls, but not for the harness's own requests. For a name
  // given twice the later value wins, as Run exports them in order.
  env_.push_back(std::string(name) + "=" + std::string(value));
  return *this;
}

VmBoard& VmBoard::Timeout(int seconds) {
  // Limits Run and Shell. The harness's own requests have kRequestSeconds instead.
  timeout_ = seconds;
  return *this;
}

// Does nothing on a running machine, so callers may ask for it at any time.
bool VmBoard::Boot() {
  if (Booted()) return true;
  // No second attempt after a failure: later requests return at once instead of waiting through
  // another boot.
  if (failed_) return false;
  if (socket_dir_.empty()) {
    FailMachine("no folder for the control socket");
    return false;
  }
  std::string socket_path = socket_dir_ + "/ctl";
  // The host listens and the machine's side connects. Listening starts before the launcher is
  // forked, so the connection cannot come too early.
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  unlink(socket_path.c_str());
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0) {
    if (listener >= 0) close(listener);
    FailMachine(std::string("cannot listen on the control socket: ") + std::strerror(errno));
    return false;
  }

  std::vector<std::string> args = {VM_LAUNCHER,
                                   "--root",
                                   root_,
                                   "--share",
                                   share_,
                                   "--work",
                                   folder_ + "/run",
                                   "--console",
                                   folder_ + "/console.log",
                                   "--control",
                                   socket_path,
                                   "--timeout",
                                   std::to_string(lifetime_),
                                   "--memory",
                                   std::to_string(memory_mib_)};
  if (!bad_chip_blocks_.empty()) {
    std::string list;
    for (uint32_t block : bad_chip_blocks_) list += (list.empty() ? "" : ",") + std::to_string(block);
    args.insert(args.end(), {"--bad-blocks", list});
  }
  if (!cmdline_.empty()) args.insert(args.end(), {"--cmdline", cmdline_});
  args.insert(args.end(), {"--storage", storage_});
  for (const char* fact : {"board_type", "uboot_rev", "env", "partinfo", "rmc_test"}) {
    std::string file = folder_ + "/facts/" + fact;
    // Undoes the renaming in Fact: the file rmc_test is passed on as the fact rmc/test.
    std::string name = std::string(fact) == "rmc_test" ? "rmc/test" : fact;
    if (fs::exists(file)) args.insert(args.end(), {"--fact", name + "=" + file});
  }
  // These values are optional, so an error explicitly set to 0 is still sent, while one that was
  // never set adds no command.
  std::string setup;
  if (part_info_error_) setup += "echo " + std::to_string(*part_info_error_) + " >/proc/board_hal/partinfo_errno;";
  if (nvram_error_) setup += "echo " + std::to_string(*nvram_error_) + " >/proc/board_hal/nvram_errno;";
  if (!setup.empty()) args.insert(args.end(), {"--setup", setup});

  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::string launcher_log = folder_ + "/launcher.log";
  pid_t pid = fork();
  if (pid < 0) {
    close(listener);
    FailMachine("fork failed");
    return false;
  }
  if (pid == 0) {
    // The launcher leads a process group of its own, which lets PowerOff kill it together with the
    // processes it has started in that group.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = open("/dev/null", O_RDONLY);
    int log = open(launcher_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null, 0);
    dup2(log, 1);
    dup2(log, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Set from both sides, because either process may run first after the fork; the group has to
  // exist before a kill can be aimed at it.
  setpgid(pid, pid);
  launcher_ = pid;

  auto deadline = Clock::now() + std::chrono::seconds(boot_timeout_);
  auto remaining_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(left > 0 ? left : 0);
  };
  int connection = -1;
  while (connection < 0 && remaining_ms() > 0) {
    // Waits at most 200 ms at a time, so a launcher that exits early is noticed soon and not at
    // the end of the boot time.
    pollfd ready = {listener, POLLIN, 0};
    if (poll(&ready, 1, std::min(remaining_ms(), 200)) > 0)
      connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int status = 0;
    if (waitpid(launcher_, &status, WNOHANG) == launcher_) {
      // The process has been reaped here. Its number may be reused, so PowerOff must not wait for
      // it or signal it any more.
      launcher_ = -1;
      break;
    }
  }
  // One connection serves for the machine's whole life, so nothing further is accepted.
  close(listener);
  if (connection < 0) {
    FailMachine("the machine did not connect its control channel; launcher: " +
                ReadHostFile(launcher_log).value_or(""));
    return false;
  }
  // NextControlLine reads from control_, so it is set before READY has arrived; on a failure from
  // here on, PowerOff closes it.
  control_ = connection;
  // The agent says READY once the board is up.
  for (std::string line; line != "READY";) {
    // Lines other than READY are dropped, and the deadline keeps running across them.
    ControlWait waited = NextControlLine(deadline, &line);
    if (waited == ControlWait::kTimedOut) {
      FailMachine("the board did not come up within " + std::to_string(boot_timeout_) + " s");
      return false;
    }
    if (waited == ControlWait::kClosed) {
      FailMachine("the machine went away while booting");
      return false;
    }
  }
  if (std::getenv("VM_TIMING") != nullptr) {
    auto took = std::chrono::duration<double>(Clock::now() - (deadline - std::chrono::seconds(boot_timeout_)));
    std::fprintf(stderr, "VM board: up after %.2f s\n", took.count());
  }
  std::vector<std::string> read_only;
  // ReadOnly adds to read_only_ when the machine is not up. Walking a separate list keeps this
  // loop valid even if the machine fails at one of the mounts.
  read_only.swap(read_only_);
  for (const std::string& path : read_only) ReadOnly(path);
  // The mounts above are requests to the board and may themselves have failed the machine.
  return !failed_;
}

// Usable at any stage of the boot, since PowerOff ends whatever has been started so far. The
// failure is not fatal to the test: the caller carries on and has to return by itself.
void VmBoard::FailMachine(const std::string& why) {
  failed_ = true;
  ADD_FAILURE() << "VM board: " << why << "\nend of the console:\n" << Tail(ConsoleLog(), 25);
  PowerOff();
}

// May be called repeatedly: it acts on the socket and the launcher only while they are there and
// marks both as gone, so the destructor can call it after FailMachine.
void VmBoard::PowerOff() {
  if (control_ >= 0) {
    static const char kPowerOff[] = "POWEROFF\n";
    ssize_t ignored = send(control_, kPowerOff, sizeof kPowerOff - 1, MSG_NOSIGNAL);
    (void)ignored;
  }
  if (launcher_ > 0) {
    // With a control channel the machine gets 15 seconds to shut down by itself. Without one
    // nothing has asked it to stop, so it is killed straight away.
    auto deadline = Clock::now() + std::chrono::seconds(control_ >= 0 ? 15 : 0);
    int status = 0;
    bool ended = false;
    while (!ended && Clock::now() < deadline) {
      if (waitpid(launcher_, &status, WNOHANG) == launcher_) {
        ended = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (!ended) {
      // The negative number addresses the whole process group, not the launcher alone.
      kill(-launcher_, SIGKILL);
      while (waitpid(launcher_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    launcher_ = -1;
  }
  if (control_ >= 0) {
    close(control_);
    control_ = -1;
  }
}

VmBoard::ControlWait VmBoard::NextControlLine(std::chrono::steady_clock::time_point deadline, std::string* line) {
  // Bytes after a newline stay in pending_ for the next call, as one read may bring several lines
  // or part of one. After "READY\nDO" this returns READY and keeps "DO". A complete line already
  // held is returned even when the deadline has passed.
  for (;;) {
    std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return ControlWait::kLine;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready = {control_, POLLIN, 0};
    if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) return ControlWait::kTimedOut;
    char buffer[256];
    ssize_t n = read(control_, buffer, sizeof buffer);
    // Zero bytes mean that the other end has closed the connection.
    if (n <= 0) return ControlWait::kClosed;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

RunResult VmBoard::Agent(const std::string& script, std::string_view input, int timeout_seconds) {
  RunResult result;
  // Boots the machine if needed, so the first Run or device read starts it. If that fails, the
  // result is the default one.
  if (!Boot()) return result;
  std::string id = "c" + std::to_string(next_command_++);
  std::string base = share_ + "/cmd/" + id;
  // The script and its input must be in the share before RUN is sent, because the agent may start
  // as soon as it reads the line.
  WriteHostFile(base + ".sh", script + "\n");
  if (!input.empty()) WriteHostFile(base + ".in", input);
  std::string request = "RUN " + id + " " + std::to_string(timeout_seconds) + "\n";
  // No SIGPIPE when the machine has gone: that is a test failure, not the end of the test program.
  if (send(control_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    FailMachine("the control channel is closed (the machine went away)");
    return result;
  }
  // The agent ends the command after timeout_seconds; allow it time to say so.
  auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds + 60);
  // The trailing space belongs to the match: without it, "DONE c1" would also accept the answer
  // for c12.
  std::string done = "DONE " + id + " ";
  std::string line;
  // Answers with another id are skipped.
  while (line.compare(0, done.size(), done) != 0) {
    ControlWait waited = NextControlLine(deadline, &line);
    if (waited == ControlWait::kTimedOut) {
      FailMachine("no answer from the board for " + std::to_string(timeout_seconds + 60) + " s");
      // The status that the timeout command gives when time runs out.
      result.status = 124;
      return result;
    }
    if (waited == ControlWait::kClosed) {
      FailMachine("the machine went away during a command");
      return result;
    }
  }
  // The number follows the matched prefix, so "DONE c7 3" gives status 3.
  result.status = std::atoi(line.c_str() + done.size());
  result.out = ReadHostFile(base + ".out").value_or("");
  result.err = ReadHostFile(base + ".err").value_or("");
  // Not all of these files exist for each command, so failed removals are ignored.
  for (const char* suffix : {".sh", ".in", ".out", ".err", ".timeout"}) {
    std::error_code ignored;
    fs::remove(base + suffix, ignored);
  }
  return result;
}

RunResult VmBoard::Run(const std::vector<std::string>& args, std::string_view input) {
  std::string script;
  for (const std::string& entry : env_) {
    // Splits at the first equals sign, so the value may contain more of them.
    std::size_t equals = entry.find('=');
    script += "export " + entry.substr(0, equals) + "=" + frame::ShellQuote(entry.substr(equals + 1)) + "\n";
  }
  // The program replaces the shell, so its exit status and the signals sent to it are not filtered
  // through a shell in between. Quoting the arguments keeps spaces and special characters in them
  // intact.
  script += "exec";
  for (const std::string& arg : args) script += " " + frame::ShellQuote(arg);
  return Agent(script, input, timeout_);
}

RunResult VmBoard::Shell(std::string_view script, std::string_view input) {
  // The script becomes one quoted argument of a second shell, so the variables from Env and the
  // limit from Timeout apply here too.
  return Run({"/bin/sh", "-c", std::string(script)}, input);
}

// --- readers

std::optional<std::string> VmBoard::ReadFile(std::string_view path) {
  // A missing file gives no value and no test failure, which lets tests check that a file is
  // absent. ReadDevice, in contrast, reports a failed read.
  if (!Booted()) return ReadHostFile(HostPath(path));
  std::string name = "r" + std::to_string(next_command_++);
  std::string guest = std::string(kGuestShare) + "/xfer/" + name;
  RunResult copied =
      Agent("[ -e " + frame::ShellQuote(path) + " ] || exit 3; cat " + frame::ShellQuote(path) + " >" + guest, {},
            kRequestSeconds);
  std::string host = share_ + "/xfer/" + name;
  std::optional<std::string> content;
  if (copied.status == 0) content = ReadHostFile(host);
  std::error_code ignored;
  fs::remove(host, ignored);
  return content;
}

bool VmBoard::Exists(std::string_view path) {
  if (!Booted()) {
    std::error_code ignored;
    // Looks at the link itself, so a dangling symbolic link exists. The test on the board needs -L
    // beside -e for the same answer, because -e follows links.
    return fs::symlink_status(HostPath(path), ignored).type() != fs::file_type::not_found;
  }
  return Agent("[ -e " + frame::ShellQuote(path) + " ] || [ -L " + frame::ShellQuote(path) + " ]", {}, kRequestSeconds)
             .status == 0;
}

std::string VmBoard::UpdateLog() {
  return ReadFile("/var/runtime/log/update.log").value_or("");
}

std::optional<std::string> VmBoard::ProgressFile() {
  return ReadFile("/tmp/update_rate.log");
}

std::optional<std::string> VmBoard::DownloadStatusFile() {
  return ReadFile("/tmp/download_stat.log");
}

std::string VmBoard::ResetHook() {
  // Before the boot this is the content given to Fact for rmc/test, or empty if there was none.
  if (!Booted()) return ReadHostFile(folder_ + "/facts/rmc_test").value_or("");
  return ReadFile("/proc/rmc/test").value_or("");
}

std::vector<Call> VmBoard::Calls() {
  return ParseCallsLog(ReadFile("/.board/calls.log").value_or(""));
}

std::vector<Call> VmBoard::Calls(std::string_view name) {
  return CallsNamed(Calls(), name);
}

std::vector<InitSignal> VmBoard::InitSignals() {
  return ParseSignalsLog(ReadFile("/.board/signals.log").value_or(""));
}

int VmBoard::TermSignalsToInit() {
  return CountTermSignals(InitSignals());
}

// --- the machine's flash and drivers

std::string VmBoard::ReadMtd(int mtd) {
  return ReadMtd(mtd, 0, VmFlashDevice(mtd).size);
}

std::string VmBoard::ReadMtd(int mtd, uint64_t offset, uint64_t length) {
  return ReadDevice("/dev/mtd" + std::to_string(mtd), offset, length);
}

std::string VmBoard::ReadDevice(std::string_view path, uint64_t offset, uint64_t length) {
  std::string name = "m" + std::to_string(next_command_++);
  std::string guest = std::string(kGuestShare) + "/xfer/" + name;
  // The two flags make skip and count byte values while dd still copies in blocks of 131072. A
  // length of 307201 is read as two full blocks and 45057 bytes, and the offset needs no
  // alignment.
  RunResult read = Agent("dd if=" + frame::ShellQuote(path) + " of=" + guest +
                             " bs=131072 iflag=skip_bytes,count_bytes skip=" + std::to_string(offset) +
                             " count=" + std::to_string(length) + " 2>/dev/null",
                         {}, kRequestSeconds);
  std::string host = share_ + "/xfer/" + name;
  std::string content;
  if (read.status != 0) {
    ADD_FAILURE() << "cannot read " << path << ": " << read.err;
  } else {
    content = ReadHostFile(host).value_or("");
    // A range that runs past the end of the device makes dd stop early without an error, so the
    // size is checked as well.
    if (content.size() != length) {
      ADD_FAILURE() << "read " << content.size() << " bytes of " << path << ", not " << length;
    }
  }
  std::error_code ignored;
  fs::remove(host, ignored);
  return content;
}

bool VmBoard::WriteMtd(int mtd, uint64_t offset, std::string_view data) {
  const VmMtd& device = VmFlashDevice(mtd);
  // Checked before the boot, so data that is too long is reported without starting a machine.
  if (offset + data.size() > device.size) {
    ADD_FAILURE() << "the data does not fit /dev/mtd" << mtd;
    return false;
  }
  if (!Boot()) return false;
  std::string name = "m" + std::to_string(next_command_++);
  WriteHostFile(share_ + "/xfer/" + name, data);
  std::string guest = std::string(kGuestShare) + "/xfer/" + name;
  // Flash is erased in whole blocks, so the range grows to block borders and the other bytes in
  // those blocks are lost. With an erase size of 0x20000, 0x30000 bytes at 0x21000 end at 0x51000;
  // the erase runs from 0x20000 to 0x60000, which is 0x40000 bytes.
  uint64_t first = offset - offset % device.erase_size;
  uint64_t end = offset + data.size();
  end = (end + device.erase_size - 1) / device.erase_size * device.erase_size;
  std::string dev = "/dev/mtd" + std::to_string(mtd);
  std::string tool = kGuestTool;
  RunResult written = Agent(tool + " erase " + dev + " " + std::to_string(first) + " " + std::to_string(end - first) +
                                " && " + tool + " write " + dev + " " + guest + " 0 " + std::to_string(data.size()) +
                                " " + std::to_string(offset) + "; rc=$?; rm -f " + guest + "; exit $rc",
                            {}, kRequestSeconds);
  if (written.status != 0) {
    ADD_FAILURE() << "cannot write /dev/mtd" << mtd << ": " << written.out << written.err;
    return false;
  }
  return true;
}

int VmBoard::IsBadBlock(int mtd, uint32_t block) {
  const VmMtd& device = VmFlashDevice(mtd);
  // The tool takes a byte offset on the device, so the block number is multiplied by the erase
  // size, in 64 bits.
  RunResult asked = Agent(std::string(kGuestTool) + " isbad /dev/mtd" + std::to_string(mtd) + " " +
                              std::to_string(static_cast<uint64_t>(block) * device.erase_size),
                          {}, kRequestSeconds);
  // Looked at before the exit status, so an error from the device is an answer for the test and
  // not a failure of it: "error 22" returns -22.
  if (asked.out.compare(0, 6, "error ") == 0) return -std::atoi(asked.out.c_str() + 6);
  if (asked.status != 0) {
    ADD_FAILURE() << "cannot ask /dev/mtd" << mtd << " about block " << block << ": " << asked.err;
    return -1;
  }
  return std::atoi(asked.out.c_str());
}

std::vector<PartInfoQuery> VmBoard::PartInfoQueries() {
  std::vector<PartInfoQuery> queries;
  for (const std::string& line : SplitLines(ReadFile("/proc/board_hal/partinfo_log").value_or(""))) {
    // "kind=K name=N result=R"
    std::size_t name_at = line.find(" name=");
    // Searched from the end, so a name that itself contains " result=" is still taken whole. Lines
    // without all three parts are skipped.
    std::size_t result_at = line.rfind(" result=");
    if (line.compare(0, 5, "kind=") != 0 || name_at == std::string::npos || result_at == std::string::npos ||
        result_at < name_at) {
      continue;
    }
    PartInfoQuery query;
    // In "kind=3 name=mdc.bin result=0" the name marker is at 6 and the result marker at 19: the
    // kind is the one character from 5, the name the 19 - 6 - 6 = 7 characters from 12, and the
    // result starts 8 past its marker.
    query.kind = static_cast<uint32_t>(std::stoul(line.substr(5, name_at - 5)));
    query.name = line.substr(name_at + 6, result_at - name_at - 6);
    query.result = std::atoi(line.c_str() + result_at + 8);
    queries.push_back(query);
  }
  return queries;
}

std::vector<NvramValue> VmBoard::NvramValues() {
  std::vector<NvramValue> values;
  // A backslash with n stands for a newline, and one before another character stands for that
  // character, so a value with line breaks still fits on one line. A lone backslash at the end is
  // kept.
  auto unescape = [](const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) {
        ++i;
        out += text[i] == 'n' ? '\n' : text[i];
      } else {
        out += text[i];
      }
    }
    return out;
  };
  for (const std::string& line : SplitLines(ReadFile("/proc/board_hal/nvram").value_or(""))) {
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    // The line is split before the escapes are resolved, so an equals sign in the value stays part
    // of it.
    values.push_back({unescape(line.substr(0, equals)), unescape(line.substr(equals + 1))});
  }
  return values;
}

}  // namespace board
