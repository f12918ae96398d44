// I/O errors injected into the update tool's reads of the package on the simulated
// board: the LD_PRELOAD library tests/support/fault_injection.c makes the Nth read
// (or open) of "Program.bin" in the tool's processes fail with EIO, or fails reads at
// random. Every run ends on its own; a failed read ends the run with a code and a
// message; a run that reports success has written exactly the package's images.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "board/scenario_support.h"

#ifndef FAULT_INJECTION_LIBRARY
#define FAULT_INJECTION_LIBRARY ""
#endif

namespace {

using scenario::BoardScenario;
using scenario::kPackageDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kLibrary = "/lib/libupdate_fault_injection.so";
constexpr const char* kFaultLog = "/.board/faults.log";
constexpr const char* kFaultConfig = "/.board/faults.conf";

class IoFaults : public BoardScenario {
 protected:
  void SetUp() override {
    BoardScenario::SetUp();
    if (IsSkipped()) return;
    board_.WriteFile(kLibrary, scenario::ReadHost(FAULT_INJECTION_LIBRARY), 0755)
        .Env("LD_PRELOAD", kLibrary)
        .Env("UPDATE_FAULT_PATH", "Program.bin")
        // The tool under its names; the shell, busybox and the stand-ins read well.
        .Env("UPDATE_FAULT_COMM", "update,memupdate,busybox")
        .Env("UPDATE_FAULT_LOG", kFaultLog)
        .Env("UPDATE_FAULT_CONFIG", kFaultConfig)
        // A preloaded library comes before the sanitizer runtime of a sanitizer build
        // (and a board has no /proc/<pid>/task for the leak check).
        .Env("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0");
  }

  // The fault settings of the next runs (board environment values cannot be
  // replaced, so they go into the library's configuration file).
  void Faults(const std::string& op, const std::string& settings) {
    board_.WriteFile(kFaultConfig, "UPDATE_FAULT_OP=" + op + "\n" + settings);
  }

  // Lines of the fault log since the last call (the log is then removed).
  std::vector<std::string> TakeFaultLog() {
    std::vector<std::string> lines;
    std::istringstream text(board_.ReadFile(kFaultLog).value_or(""));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    board_.Remove(kFaultLog);
    return lines;
  }

  // How many calls of `op` a clean run of `words` makes on the package.
  std::size_t CountCalls(const std::string& op, const std::vector<std::string>& words) {
    Faults(op, "UPDATE_FAULT_TRACE=1\n");
    board::RunResult run = Local(words);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    return TakeFaultLog().size();
  }
};

// A check-only run, with the Nth read of the package failing, for every read the
// run makes; then the same for every open.
TEST_F(IoFaults, EveryFailedReadOrOpenOfACheckEndsItWithACode) {
  const std::string package = BuildPackage({});
  board_.Package(kPackageDir, package);
  const std::vector<std::string> words = {"all", "-check"};
  for (const std::string op : {"read", "open"}) {
    const std::size_t calls = CountCalls(op, words);
    ASSERT_GE(calls, op == "read" ? 4U : 2U) << op;
    for (std::size_t n = 1; n <= calls; ++n) {
      SCOPED_TRACE(op + " " + std::to_string(n) + " of " + std::to_string(calls));
      Faults(op, "UPDATE_FAULT_NTH=" + std::to_string(n) + "\n");
      board::RunResult run = Local(words);
      const std::vector<std::string> faults = TakeFaultLog();
      EXPECT_EQ(faults.size(), 1U);
      ExpectFailedRun(run);
      EXPECT_THAT(run.out, HasSubstr("load or update failed!err:"));
      EXPECT_THAT(board_.Calls(), IsEmpty());
      EXPECT_TRUE(board_.ReadFile("/mnt/pkg/Program.bin") == package);
    }
  }
}

// The same with the board's key: the signature check reads the package again and
// writes its signature block back; a failed read never leaves the package changed.
TEST_F(IoFaults, EveryFailedReadOfASignedCheckLeavesThePackageAsItWas) {
  std::string pub_key;
  scenario::PackageSpec spec;
  spec.sign_key = MakeKey("key", &pub_key);
  const std::string package = BuildPackage(spec);
  board_.Package(kPackageDir, package).PublicKey(pub_key);
  const std::vector<std::string> words = {"all", "-check"};
  const std::size_t calls = CountCalls("read", words);
  ASSERT_GE(calls, 5U);
  for (std::size_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE("read " + std::to_string(n) + " of " + std::to_string(calls));
    Faults("read", "UPDATE_FAULT_NTH=" + std::to_string(n) + "\n");
    board::RunResult run = Local(words);
    EXPECT_EQ(TakeFaultLog().size(), 1U);
    ExpectFailedRun(run);
    EXPECT_TRUE(board_.ReadFile("/mnt/pkg/Program.bin") == package);
  }
}

// Writing runs (the second pass) with reads failing at random: each run either
// fails without a success message or writes both images exactly, and succeeds
// after a failed read only by retrying the write whose read-back it failed.
TEST_F(IoFaults, RandomReadFailuresDuringAnUpdateNeverGiveAFalseSuccess) {
  PrepareWrites();
  const std::string package = BuildPackage({});
  board_.Package(kPackageDir, package);
  int failed = 0;
  for (int seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (const char* device : {"/dev/mtd4", "/dev/mtd5"}) board_.Device(device, scenario::kDeviceSize, 0x00);
    board_.Remove("/tmp/update_rate.log");
    Faults("read", "UPDATE_FAULT_RATE=150\nUPDATE_FAULT_SEED=" + std::to_string(seed) + "\n");
    board::RunResult run = Local({"all", "-w", "-loop"});
    const std::vector<std::string> faults = TakeFaultLog();
    EXPECT_NE(run.status, 124) << run.out;
    if (run.status == 0) {
      // A failed read of the package while a write is read back fails that
      // attempt, which is retried from an erased partition; any other failed read
      // fails the run.
      if (!faults.empty()) {
        EXPECT_THAT(run.out, HasSubstr("differs from the checked image\n"))
            << "a run that met a failed read reported success\n" << run.out;
      }
      EXPECT_TRUE(board_.ReadFile("/dev/mtd4") == Written(kernel_));
      EXPECT_TRUE(board_.ReadFile("/dev/mtd5") == Written(program_));
    } else {
      ++failed;
      ExpectFailedRun(run);
      EXPECT_THAT(faults, Not(IsEmpty()));
    }
    EXPECT_TRUE(board_.ReadFile("/mnt/pkg/Program.bin") == package);
  }
  EXPECT_GT(failed, 0) << "no run met a fault";
}

// Reads that return less than asked for (as a slow or remote file system may): the
// readers go on reading, and the check passes.
TEST_F(IoFaults, ShortReadsAreReadToTheEnd) {
  std::string pub_key;
  scenario::PackageSpec spec;
  spec.sign_key = MakeKey("key", &pub_key);
  const std::string package = BuildPackage(spec);
  board_.Package(kPackageDir, package).PublicKey(pub_key);
  Faults("short", "");
  board::RunResult run = Local({"all", "-check"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_FALSE(TakeFaultLog().empty());
  EXPECT_TRUE(board_.ReadFile("/mnt/pkg/Program.bin") == package);
}

}  // namespace
