#pragma once
// Scenario tests on the simulated board, tier 2: a QEMU virtual machine with the
// kernel's own MTD drivers. See docs/board-vm.md.
//
// A VmBoard has the shape of board::Board (tests/board/board.h): the same setters,
// runs and readers, so that one scenario can be written once for both, e.g. as a
// function template over the board type. The root is the same root template (the
// board's init, busybox, stand-ins), packed into the machine's initramfs. The
// differences:
//   - The machine boots once, at the first Run (or Boot), and stays up until the
//     VmBoard ends: the flash, the files and the processes of one Run are there
//     for the next. Before the boot the setters fill the root folder on this
//     machine; after it they act inside the machine.
//   - /dev/mtd0 ... /dev/mtd8 are real MTD devices (board/vm/flash-layout): the
//     NAND chip simulated by nandsim (mtd0 the whole chip, mtd1 "uboot", mtd2
//     "env", mtd3 "config", mtd4 "kernel", mtd5 "program", mtd6 "custom", mtd7
//     "backenv"), then a RAM device for NOR-style copies (mtd8). Bad blocks are
//     chosen before the boot (BadBlock).
//   - /dev/hal_misc, /dev/hal_nvram, /proc/board_type, /proc/uboot_rev,
//     /proc/env and /proc/rmc/test are a kernel module's (board/vm/module); the
//     test sets the part-info answers and reads back the requests and the nvram
//     sets. /proc/cmdline is the machine's kernel command line.
//   - No servers: the machine has no network device.
//
//   board::VmBoard vm;
//   vm.BadBlock(5, 3).PartInfo("mdc.bin", "/dev/mtd4");
//   board::RunResult run = vm.Run({"/usr/bin/update", "flash_eraseall", "/dev/mtd5"});
//   EXPECT_EQ(run.status, 0);
//   std::string program = vm.ReadMtd(5);

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"

namespace board {

// One MTD device of the machine, as board/vm/flash-layout makes it.
struct VmMtd {
  int number = 0;       // /dev/mtd<number>
  std::string name;     // as /proc/mtd shows it
  uint64_t offset = 0;  // on the NAND chip (partitions of the chip only)
  uint64_t size = 0;
  uint32_t erase_size = 0;
  bool nand = true;  // false: the RAM device (MTD type 1, no bad blocks)
};

// The machine's MTD devices, mtd0 first.
const std::vector<VmMtd>& VmFlash();
const VmMtd& VmFlashDevice(int number);

// One request that /dev/hal_misc received.
struct PartInfoQuery {
  uint32_t kind = 0;
  std::string name;
  int result = 0;  // 0, or the negative errno it answered
};

// One value set through /dev/hal_nvram.
struct NvramValue {
  std::string name;
  std::string value;
};

// Compares bytes; a difference is told by its first offset, the two bytes there and
// the two sizes, not by printing both (flash contents are large).
::testing::AssertionResult SameBytes(std::string_view actual, std::string_view expected);

class VmBoard;

// Behaviour of one stand-in program of the board (see board::StandIn).
class VmStandIn {
 public:
  VmStandIn& Status(int status);
  VmStandIn& FailTimes(int times, int status = 1);
  VmStandIn& Output(std::string_view text);
  VmStandIn& Setting(std::string_view name, std::string_view value);
  int CallCount() const;

 private:
  friend class VmBoard;
  VmStandIn(VmBoard* board, std::string name) : board_(board), name_(std::move(name)) {}
  VmBoard* board_;
  std::string name_;
};

class VmBoard {
 public:
  // A fresh root for the running test under the build's VM work folder; removed at
  // the end unless the test failed or BOARD_KEEP is set (then its path is printed,
  // with the end of the machine's console).
  VmBoard();
  ~VmBoard();
  VmBoard(const VmBoard&) = delete;
  VmBoard& operator=(const VmBoard&) = delete;

  const std::string& Folder() const { return folder_; }
  // This machine's path of a path inside the board's root folder (before the boot,
  // what the machine will hold).
  std::string HostPath(std::string_view board_path) const;

  // --- the machine (before the boot) ---
  // The board's storage (board/vm/run --storage): "nand" (the default, the table
  // of VmFlash()), "nor" (a NOR chip as /dev/mtd0 with its partitions as
  // /dev/mtd1..7), "disk" (the same with disk-named partition devices such as
  // /dev/sda3) or "emmc" (a partitioned disk as /dev/mmcblk0, /dev/mmcblk0pN).
  // The MTD readers and BadBlock know the NAND board only; ReadDevice reads any.
  VmBoard& Storage(std::string_view kind);
  // Erase block `block` of /dev/mtd<mtd> is bad (mtd 0: the whole chip). Only NAND
  // devices have bad blocks.
  VmBoard& BadBlock(int mtd, uint32_t block);
  // Extra words of the kernel command line (/proc/cmdline).
  VmBoard& KernelCommandLine(std::string_view words);
  VmBoard& Memory(int mib);           // default 384
  VmBoard& Lifetime(int seconds);     // the machine is switched off after it; default 900
  VmBoard& BootTimeout(int seconds);  // default 240

  // --- the board drivers (before or after the boot) ---
  // The part-info answer of /dev/hal_misc for a partition name.
  VmBoard& PartInfo(std::string_view name, std::string_view device_path);
  // errno of the part-info answer for names without an answer (default ENOENT).
  VmBoard& PartInfoError(int error);
  // errno of every nvram set request (0: they succeed, the default).
  VmBoard& NvramError(int error);

  // --- what the board holds (as board::Board) ---
  // "board_type", "uboot_rev", "env", "rmc/test": the /proc entry; "cmdline": the
  // kernel command line (before the boot only; its first line goes after the
  // machine's own words). Other /proc entries are the kernel's.
  VmBoard& Fact(std::string_view name, std::string_view content);
  VmBoard& WriteFile(std::string_view path, std::string_view content, mode_t mode = 0644);
  VmBoard& MakeDirectory(std::string_view path);
  VmBoard& Remove(std::string_view path);
  // /dev/mtdN: erases the device and, unless `fill` is 0xff, writes `size` bytes
  // of `fill` at its start (`size` at most the device's size). Other paths: a
  // plain file, as on tier 1.
  VmBoard& Device(std::string_view path, std::size_t size, uint8_t fill = 0xff);
  VmBoard& VersionFile(std::string_view content);
  VmBoard& PublicKey(std::string_view pem);
  VmBoard& Package(std::string_view directory, std::string_view content);
  VmBoard& InstallProgram(std::string_view board_path, std::string_view host_file);
  VmStandIn Program(std::string_view name) { return VmStandIn(this, std::string(name)); }

  // --- how runs go ---
  // PATH is read-only from now on (a read-only bind mount inside the machine; on
  // tier 1 it is one in every run).
  VmBoard& ReadOnly(std::string_view path);
  VmBoard& Env(std::string_view name, std::string_view value);
  VmBoard& Timeout(int seconds);  // per run; default 120; status 124 after it

  // --- runs ---
  // Boots the machine when it is not up yet; false (after a test failure) when it
  // does not come up.
  bool Boot();
  bool Booted() const { return control_ >= 0; }
  RunResult Run(const std::vector<std::string>& args, std::string_view input = {});
  RunResult Shell(std::string_view script, std::string_view input = {});

  // --- readers (as board::Board) ---
  std::optional<std::string> ReadFile(std::string_view path);
  bool Exists(std::string_view path);
  std::string UpdateLog();
  std::optional<std::string> ProgressFile();
  std::optional<std::string> DownloadStatusFile();
  std::string ResetHook();
  std::vector<Call> Calls();
  std::vector<Call> Calls(std::string_view name);
  std::vector<InitSignal> InitSignals();
  int TermSignalsToInit();

  // --- readers and writers of the machine ---
  // The bytes of /dev/mtd<mtd>: all of it, or `length` bytes from `offset`.
  std::string ReadMtd(int mtd);
  std::string ReadMtd(int mtd, uint64_t offset, uint64_t length);
  // Erases the erase blocks that [offset, offset + data.size()) covers and writes
  // data there, skipping bad blocks as the board's NAND writer does.
  bool WriteMtd(int mtd, uint64_t offset, std::string_view data);
  // `length` bytes of any device (or file) of the machine from `offset`.
  std::string ReadDevice(std::string_view path, uint64_t offset, uint64_t length);
  // MEMGETBADBLOCK of erase block `block` of /dev/mtd<mtd>: 1 bad, 0 good, -errno.
  int IsBadBlock(int mtd, uint32_t block);
  std::vector<PartInfoQuery> PartInfoQueries();
  std::vector<NvramValue> NvramValues();
  std::string ConsoleLog() const;
  // Switches the machine off (the destructor does it too). Readers of the root
  // folder work on what the machine held before the boot only.
  void PowerOff();

 private:
  friend class VmStandIn;
  // Runs a shell script of the harness inside the machine.
  RunResult Agent(const std::string& script, std::string_view input, int timeout_seconds);
  void FailMachine(const std::string& why);
  // How waiting for a line of the control channel ended.
  enum class ControlWait { kLine, kTimedOut, kClosed };
  // The next line of the control channel (without its '\n') into *line, waiting
  // for more until `deadline`.
  ControlWait NextControlLine(std::chrono::steady_clock::time_point deadline, std::string* line);
  std::string StandInConfigPath(const std::string& name) const;
  void WriteStandInConfig(const std::string& name);

  std::string folder_;
  std::string root_;
  std::string share_;
  std::string socket_dir_;
  std::vector<std::string> env_;
  std::vector<std::string> read_only_;
  std::vector<uint32_t> bad_chip_blocks_;
  std::string cmdline_;
  std::string storage_ = "nand";
  std::map<std::string, std::string> part_info_;
  std::map<std::string, std::string> standin_config_;
  std::optional<int> part_info_error_;
  std::optional<int> nvram_error_;
  int memory_mib_ = 384;
  int lifetime_ = 900;
  int boot_timeout_ = 240;
  int timeout_ = 120;
  int control_ = -1;
  pid_t launcher_ = -1;
  bool failed_ = false;
  unsigned next_command_ = 0;
  std::string pending_;  // partial line from the control channel
};

}  // namespace board
