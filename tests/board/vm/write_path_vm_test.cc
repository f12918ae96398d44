// What a full update puts on the NAND flash of the VM board when a component is
// absent, does not fit, or is written wrong, or when the package changes after
// its check: the partitions are pre-filled with known
// bytes, and after each run every partition the run does not write holds them still,
// the one it writes holds the whole image, and no run reports success otherwise.
// Each test is one boot of the machine for a table of cases.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/host_util.h"
#include "board/vm/vm_board.h"
#include "package_builder.h"

namespace board {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint32_t kBlock = 0x20000;
constexpr uint64_t kMiB = 0x100000;
constexpr uint64_t kKernelPartition = 0xA00000;
// How much of each partition is pre-filled and compared (an erase wipes it all).
constexpr uint64_t kKnownBytes = 4 * kBlock;

// Package entries of this board's profile.
constexpr int kKernelEntry = 3;
constexpr int kProgramEntry = 4;
constexpr int kToolEntry = 8;

struct Component {
  int entry;
  std::string bytes;
};

class WritePathVm : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/update-writepath-vm-XXXXXX";
    folder_ = mkdtemp(pattern);
  }
  void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }

  // A package for board "NVR-9" holding these components and this build's update
  // tool, with public version `pub`.
  std::string BuildPackage(const std::vector<Component>& components, const std::string& pub = "B3229P31") {
    pkgtool::BuildSpec spec;
    spec.head.inner_version = "TKSLV300R006B21";
    spec.head.pub_version = pub;
    spec.boards = {"NVR-9"};
    for (const Component& c : components) {
      const std::string path = folder_ + "/entry" + std::to_string(c.entry);
      std::ofstream(path, std::ios::binary) << c.bytes;
      spec.components.push_back({c.entry, path, "image" + std::to_string(c.entry), 0});
    }
    spec.components.push_back({kToolEntry, UpdateBinary(), "update", 0});
    const std::string path = folder_ + "/Program.bin";
    std::string error;
    EXPECT_TRUE(pkgtool::BuildPackage(spec, path, {}, &error)) << error;
    return ReadHostFile(path).value_or("");
  }

  static void PrepareBoard(VmBoard& vm) {
    vm.Fact("board_type", "NVR-9\n");
    vm.Fact("uboot_rev", "V107\n");
    vm.VersionFile("PUB:B3229P30\nINN:TKSLV300R006B20\nBUILD:2024-12-31 10:00:00\n");
    vm.Timeout(400);
  }

  // Known bytes at the start of the boot loader, kernel and program partitions;
  // false when they could not be written.
  bool Prefill(VmBoard& vm, unsigned seed) {
    known_.clear();
    for (int mtd : {1, 4, 5}) {
      const std::string bytes = RandomBytes(kKnownBytes, seed * 10 + static_cast<unsigned>(mtd));
      if (!vm.WriteMtd(mtd, 0, bytes)) return false;
      // What the partition holds now is what must stay: past a bad block the
      // harness's write lands on a block it did not erase.
      known_[mtd] = GoodBytes(vm, mtd, bytes.size(), bad_[mtd]);
      if (bad_[mtd].empty() && known_[mtd] != bytes) return false;
    }
    return true;
  }

  // Every pre-filled partition other than `written` holds its known bytes.
  void ExpectLeftAsTheyWere(VmBoard& vm, int written) {
    for (const auto& [mtd, bytes] : known_) {
      if (mtd == written) continue;
      EXPECT_TRUE(SameBytes(GoodBytes(vm, mtd, bytes.size(), bad_[mtd]), bytes)) << "mtd" << mtd << " changed";
    }
  }

  // The first `size` bytes of the partition's good blocks (read in one go).
  static std::string GoodBytes(VmBoard& vm, int mtd, uint64_t size, const std::vector<uint32_t>& bad) {
    std::string bytes = vm.ReadMtd(mtd, 0, size + bad.size() * kBlock);
    for (auto block = bad.rbegin(); block != bad.rend(); ++block) {
      const uint64_t at = static_cast<uint64_t>(*block) * kBlock;
      if (at < bytes.size()) bytes.erase(at, kBlock);
    }
    return bytes.substr(0, size);
  }

  static void ExpectNoSuccess(const RunResult& run) {
    EXPECT_NE(run.status, 0) << run.out;
    EXPECT_THAT(run.out, Not(HasSubstr("success!")));
    EXPECT_THAT(run.out, Not(HasSubstr("Update success.")));
  }

  std::string folder_;
  std::map<int, std::string> known_;
  std::map<int, std::vector<uint32_t>> bad_;  // bad blocks of each partition
};

struct FitCase {
  const char* what;
  std::vector<std::string> words;  // component words of the request
  std::vector<int> entries;        // the package's components (besides its tool)
  uint64_t kernel_size;
  uint64_t program_size;
  int written;  // the mtd that must hold its image; 0: none
  bool succeeds;
  const char* says;  // part of the output
};

// One bad block in the kernel partition, chosen before the boot.
constexpr uint32_t kKernelBadBlock = 3;

TEST_F(WritePathVm, AbsentOrOversizedComponentsLeaveThePartitionsAsTheyWere) {
  VmBoard vm;
  PrepareBoard(vm);
  vm.BadBlock(4, kKernelBadBlock);
  bad_[4] = {kKernelBadBlock};
  const FitCase cases[] = {
      {"kernel-only package asked all",
       {"all"},
       {kKernelEntry},
       300 * 1024 + 77,
       0,
       4,
       true,
       "image for /dev/mtd5 is empty, nothing to write"},
      {"kernel-only package asked program",
       {"program"},
       {kKernelEntry},
       300 * 1024 + 77,
       0,
       0,
       true,
       "image for /dev/mtd5 is empty, nothing to write"},
      {"program-only package asked all",
       {"all"},
       {kProgramEntry},
       0,
       900 * 1024 + 5,
       5,
       true,
       "image for /dev/mtd4 is empty, nothing to write"},
      {"12 MiB kernel for the 10 MiB kernel partition",
       {"uImage"},
       {kKernelEntry},
       12 * kMiB,
       0,
       0,
       false,
       "image of 12582912 bytes does not fit in /dev/mtd4"},
      {"kernel that fits only without its bad block",
       {"uImage"},
       {kKernelEntry},
       kKernelPartition - kBlock + 1,
       0,
       0,
       false,
       "does not fit in /dev/mtd4 (10354688 bytes in its good blocks, 1 bad)"},
      {"kernel that fits beside its bad block",
       {"uImage"},
       {kKernelEntry},
       kKernelPartition - kBlock,
       0,
       4,
       true,
       "read back 10354688 bytes of /dev/mtd4: as checked"},
  };
  unsigned seed = 1;
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Component> components;
    const std::string kernel = RandomBytes(c.kernel_size, seed + 100);
    const std::string program = RandomBytes(c.program_size, seed + 200);
    for (int entry : c.entries) components.push_back({entry, entry == kKernelEntry ? kernel : program});
    vm.Package("/mnt/usb", BuildPackage(components));
    ASSERT_TRUE(Prefill(vm, seed++));

    std::vector<std::string> args = {"/usr/bin/update", "-local", "/mnt/usb"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    args.push_back("-w");
    RunResult run = vm.Run(args);
    EXPECT_THAT(run.out + vm.UpdateLog(), HasSubstr(c.says)) << run.out;
    if (c.succeeds) {
      EXPECT_EQ(run.status, 0) << run.out << run.err;
    } else {
      ExpectNoSuccess(run);
    }
    ExpectLeftAsTheyWere(vm, c.written);
    if (c.written == 4) {
      EXPECT_TRUE(SameBytes(GoodBytes(vm, 4, kernel.size(), {kKernelBadBlock}), kernel));
    }
    if (c.written == 5) {
      EXPECT_TRUE(SameBytes(vm.ReadMtd(5, 0, program.size()), program));
    }
  }
}

TEST_F(WritePathVm, AForcedBootLoaderRuleWithoutABootLoaderLyingWritersAndAChangedPackage) {
  VmBoard vm;
  PrepareBoard(vm);
  // The boot volume writer would write the boot loader partition.
  vm.Program("nandwrite_mboot").Setting("mboot_device", "/dev/mtd1");
  const std::string program = RandomBytes(900 * 1024 + 5, 31);
  const std::string kernel = RandomBytes(300 * 1024 + 77, 32);
  {
    SCOPED_TRACE("program-only package where a forced boot loader rule holds");
    // The board's inner version, the package's public version and the revision
    // bring the first boot loader rule to force a boot loader write.
    vm.VersionFile("PUB:B3218P75\nINN:TKSLV300R004B02\nBUILD:2024-12-31 10:00:00\n");
    vm.Fact("uboot_rev", "V105\n");
    vm.Package("/mnt/usb", BuildPackage({{kProgramEntry, program}}, "B3218P76"));
    ASSERT_TRUE(Prefill(vm, 7));
    RunResult run = vm.Run({"/usr/bin/update", "-local", "/mnt/usb", "all", "-w"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(vm.Program("nandwrite_mboot").CallCount(), 0);
    ExpectLeftAsTheyWere(vm, 5);
    EXPECT_TRUE(SameBytes(vm.ReadMtd(5, 0, program.size()), program));
    PrepareBoard(vm);
  }
  struct Case {
    const char* what;
    int lying_calls;
    int tampering_calls;  // the package's bytes change after its check
    bool succeeds;
  } cases[] = {
      {"a writer that lands a wrong byte every time", 10, 0, false},
      {"a writer wrong on its first call only", 1, 0, true},
      {"a package that answers differently after its check", 0, 1, false},
  };
  unsigned seed = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vm.Package("/mnt/usb", BuildPackage({{kKernelEntry, kernel}}));
    ASSERT_TRUE(Prefill(vm, seed++));
    const int calls_before = vm.Program("nandwrite").CallCount();
    vm.Program("nandwrite").Setting("fail_times", std::to_string(calls_before));
    vm.Program("nandwrite").Setting("lie_times", std::to_string(c.lying_calls));
    vm.Program("nandwrite").Setting("tamper_times", std::to_string(c.tampering_calls));
    RunResult run = vm.Run({"/usr/bin/update", "-local", "/mnt/usb", "uImage", "-w"});
    EXPECT_THAT(run.out, HasSubstr("read back of /dev/mtd4 differs from the checked image\n"));
    if (c.succeeds) {
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_EQ(vm.Program("nandwrite").CallCount() - calls_before, 2);
      // The retry erased the partition before it wrote again.
      EXPECT_THAT(run.out, HasSubstr("NAND flash write failed[0].\n/tmp/busybox flash_eraseall /dev/mtd4\n"));
      EXPECT_THAT(run.out, HasSubstr("NAND flash write failed[0].\n"));
      EXPECT_THAT(run.out, Not(HasSubstr("NAND flash write failed[1].")));
      EXPECT_TRUE(SameBytes(GoodBytes(vm, 4, kernel.size(), {}), kernel));
    } else {
      ExpectNoSuccess(run);
      EXPECT_THAT(run.out, HasSubstr("NAND flash write final failed.\n"));
      EXPECT_EQ(vm.Program("nandwrite").CallCount() - calls_before, 10);
    }
    ExpectLeftAsTheyWere(vm, 4);
  }
}

}  // namespace
}  // namespace board
