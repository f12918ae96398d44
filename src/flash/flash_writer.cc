#include "flash/flash_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootenv/boot_env.h"
#include "facts/board_facts.h"
#include "flash/write_plan.h"
#include "frame/device_profile.h"
#include "frame/expected_bytes.h"
#include "frame/log.h"
#include "frame/shell_quote.h"
#include "frame/shell_runner.h"
#include "frame/status.h"
#include "platform/file_io.h"
#include "platform/flash_devices.h"
#include "platform/mtd.h"
#include "platform/services.h"

namespace flash {
namespace {

using frame::kModuleUpdate;

constexpr const char* kPackageBusybox = "/tmp/busybox";
constexpr const char* kDeviceBusybox = "/bin/busybox";
constexpr const char* kClearRuntime = "rm -rf /var/runtime/*";
constexpr const char* kWholeChip = "/dev/mtd0";
constexpr const char* kUbiVolume = "/dev/ubi0_0";
constexpr const char* kNamedPartition = "mdc.bin";
constexpr uint32_t kMiB = 1048576;
constexpr std::size_t kReadBackChunk = 131072;

std::string Number(uint32_t value) {
  return std::to_string(value);
}

// A command run either as a word list or as a shell line.
struct Command {
  std::vector<std::string> words;
  std::string shell;
  bool is_shell = false;

  std::string Text() const { return is_shell ? shell : frame::JoinWords(words); }
  int Run() const { return is_shell ? frame::RunShellCommand(shell) : frame::RunCommandLine(words); }
};

Command Shell(std::string text) {
  Command command;
  command.shell = std::move(text);
  command.is_shell = true;
  return command;
}

Command Words(std::vector<std::string> words) {
  Command command;
  command.words = std::move(words);
  return command;
}

// The source file's own bytes, as they are when read back: the comparison of a
// caller that has no checked bytes (the debug loader's fetched files).
class SourceFileBytes final : public frame::ExpectedBytes {
 public:
  SourceFileBytes(const char* path, uint64_t offset, uint64_t length) : path_(path), offset_(offset), length_(length) {}
  void Begin() override {
    fed_ = 0;
    ok_ = true;
    file_ = platform::Flash().OpenForReading(path_.c_str());
    if (!file_) ok_ = false;
  }
  void Feed(const uint8_t* data, std::size_t n) override {
    if (!ok_ || n > length_ - fed_) {
      ok_ = false;
      return;
    }
    buffer_.resize(n);
    std::size_t done = 0;
    while (done < n) {
      long got = file_->ReadAt(offset_ + fed_ + done, buffer_.data() + done, n - done);
      if (got <= 0) {
        ok_ = false;
        return;
      }
      done += static_cast<std::size_t>(got);
    }
    ok_ = std::memcmp(buffer_.data(), data, n) == 0;
    fed_ += n;
  }
  bool Matches() override { return ok_ && fed_ == length_; }

 private:
  std::string path_;
  uint64_t offset_;
  uint64_t length_;
  uint64_t fed_ = 0;
  bool ok_ = false;
  std::unique_ptr<platform::DeviceReader> file_;
  std::vector<uint8_t> buffer_;
};

bool ReadBackSkipped() {
#ifdef UPDATE_BENCH_READBACK_SWITCH
  // Benchmark builds only: the cost of the read-back is measured against runs
  // without it. The board's build always reads back.
  const char* skip = std::getenv("UPDATE_BENCH_NO_READBACK");
  return skip != nullptr && std::strcmp(skip, "1") == 0;
#else
  return false;
#endif
}

// Reads the bytes of a write back from its device and compares them. NAND
// partitions are read from their start with the bad blocks skipped, as the writer
// skipped them (asked again: a block may have gone bad during the write). A
// failure has words when the device could not be read, none when the bytes differ.
frame::Status ReadBackMatches(const ImageWritePlan& plan, frame::ExpectedBytes& expected) {
  expected.Begin();
  std::unique_ptr<platform::DeviceReader> device = platform::Flash().OpenForReading(plan.device.c_str());
  if (!device) return frame::Status::Failure(frame::kResultReadFailed, "cannot read back " + plan.device + "\n");
  platform::MtdDeviceFacts facts;
  if (plan.read_back != ReadBack::kSkippingBadBlocks || !platform::Flash().MtdFacts(plan.device.c_str(), &facts)) {
    facts = platform::MtdDeviceFacts{};
  }
  std::vector<uint8_t> buffer(kReadBackChunk);
  uint64_t position = plan.offset;
  uint64_t remaining = plan.length;
  while (remaining > 0) {
    std::size_t chunk = static_cast<std::size_t>(std::min<uint64_t>(remaining, buffer.size()));
    if (facts.erase_size != 0) {
      const uint64_t block = position - position % facts.erase_size;
      if (std::find(facts.bad_blocks.begin(), facts.bad_blocks.end(), block) != facts.bad_blocks.end()) {
        position = block + facts.erase_size;
        continue;
      }
      chunk = static_cast<std::size_t>(std::min<uint64_t>(chunk, block + facts.erase_size - position));
    }
    long got = device->ReadAt(position, buffer.data(), chunk);
    if (got <= 0) {
      return frame::Status::Failure(frame::kResultReadFailed,
                                    frame::Printed("read back of %s ended at 0x%llx\n", plan.device.c_str(),
                                                   static_cast<unsigned long long>(position)));
    }
    expected.Feed(buffer.data(), static_cast<std::size_t>(got));
    position += static_cast<uint64_t>(got);
    remaining -= static_cast<uint64_t>(got);
  }
  return expected.Matches() ? frame::Status() : frame::Status::Failure(frame::kResultFailed, "");
}

// After a write command succeeded: true when what landed is what was expected.
// A writer whose layout on flash is its own is not read back (said in the log).
// A difference is reported here, in the attempt it failed: the writers retry.
bool WrittenAsExpected(const ImageWritePlan& plan, frame::ExpectedBytes& expected) {
  if (plan.read_back == ReadBack::kOutsideThisSystem) {
    UPD_LOG(kModuleUpdate, "%s lays out %s its own way: not read back\n", plan.writer.c_str(), plan.device.c_str());
    return true;
  }
  if (plan.read_back == ReadBack::kNone || ReadBackSkipped()) return true;
  if (frame::Status read_back = ReadBackMatches(plan, expected); !read_back.ok()) {
    frame::ReportFailure(kModuleUpdate, __LINE__, read_back);
    UPD_REPORT(kModuleUpdate, "read back of %s differs from the checked image\n", plan.device.c_str());
    return false;
  }
  UPD_LOG(kModuleUpdate, "read back %u bytes of %s: as checked\n", plan.length, plan.device.c_str());
  return true;
}

// Runs a write command until it succeeds and reads back as expected, at most ten
// attempts with one-second pauses between them (each failed attempt is reported
// as it fails); the final failure after the tenth.
frame::Status RunWithRetries(const Command& command, bool nor, const ImageWritePlan& plan,
                             frame::ExpectedBytes& expected) {
  for (int attempt = 0;; ++attempt) {
    int result = command.Run();
    if (result == 0 && !WrittenAsExpected(plan, expected)) result = -1;
    if (result == 0) return {};
    if (nor) {
      UPD_REPORT(kModuleUpdate, "NOR flash write failed[%d] error [%d]\n", attempt, result);
    } else {
      UPD_REPORT(kModuleUpdate, "NAND flash write failed[%d].\n", attempt);
    }
    if (attempt == kFlashWriteAttempts - 1) {
      return frame::Status::Failure(-1, nor ? "NOR flash write final failed.\n" : "NAND flash write final failed.\n");
    }
    platform::SystemClock().SleepSeconds(1);
  }
}

// The commands of the configuration cleared through the shell are not flash
// writes and have nothing to read back.
const ImageWritePlan kNoReadBack{};

void ReportEmpty(const char* target) {
  UPD_REPORT(kModuleUpdate, "image for %s is empty, nothing to write\n", target);
}

frame::Status WriteNor(WriteSource source_kind, const ImageWritePlan& plan, const char* target, const char* source,
                       uint32_t data_offset, frame::ExpectedBytes& expected) {
  const bool image = source_kind == WriteSource::kPackageImage;
  Command command;
  if (plan.action == WriteAction::kClearRuntime) {
    command = Shell(kClearRuntime);
  } else if (plan.action == WriteAction::kEraseOnly) {
    command = Words({kDeviceBusybox, "flash_eraseall", target});
  } else {
    command = Words({image ? kPackageBusybox : kDeviceBusybox, "flashcp", "-g", Number(data_offset), "-l",
                     Number(plan.length), "-o", std::to_string(plan.offset), source, plan.device});
  }
  if (image) {
    UPD_REPORT(kModuleUpdate, "cmd %s, part %s\n", command.Text().c_str(), target);
  } else {
    UPD_REPORT(kModuleUpdate, "%s\n", command.Text().c_str());
  }
  return RunWithRetries(command, true, plan.action == WriteAction::kWrite ? plan : kNoReadBack, expected);
}

frame::Status WriteEmmc(WriteSource source_kind, const ImageWritePlan& plan, const char* target, const char* source,
                        int32_t partition_size, uint32_t data_offset, uint32_t flash_offset,
                        frame::ExpectedBytes& expected) {
  Command command;
  if (plan.action == WriteAction::kClearRuntime) {
    command = Shell(kClearRuntime);
  } else {
    const uint32_t partition_bytes = static_cast<uint32_t>(partition_size);
    const uint32_t count = partition_bytes / kMiB;
    // dd copies whole megabytes; where the partition ends in a part of one and
    // the component reaches into it, the copy is counted in bytes instead.
    const bool count_bytes = plan.length > count * kMiB;
    if (plan.writer == "dd") {
      command = Shell("dd if=" + frame::ShellQuote(source) + " of=" + frame::ShellQuote(plan.device) +
                      " bs=1M count=" + Number(count_bytes ? partition_bytes : count) + " skip=" + Number(data_offset) +
                      (count_bytes ? " iflag=skip_bytes,count_bytes" : " iflag=skip_bytes"));
    } else {
      char numbers[64];
      std::snprintf(numbers, sizeof numbers, " 0x%x 0x%x 0x%x 0x%x", data_offset, plan.length, flash_offset,
                    partition_bytes);
      command = Shell("/var/cmdtmp/mmcwrite " + frame::ShellQuote(source) + numbers);
    }
  }
  if (source_kind == WriteSource::kPackageImage) {
    UPD_REPORT(kModuleUpdate, "update CMD :%s, part %s \n", command.Text().c_str(), target);
  } else {
    UPD_REPORT(kModuleUpdate, "update CMD is %s\n", command.Text().c_str());
  }
  if (command.Run() != 0) return frame::Status::Failure(-1, frame::Printed("update %s failed!\n", target));
  frame::RunShellCommand("sync");
  frame::RunShellCommand("sync");
  frame::RunShellCommand("echo 1 > /proc/sys/vm/drop_caches");
  // The page cache was dropped: the read-back sees the device.
  if (plan.action == WriteAction::kWrite && !WrittenAsExpected(plan, expected)) {
    return frame::Status::Failure(-1, frame::Printed("update %s failed!\n", target));
  }
  return {};
}

// The NAND write command of the plan; *console_line is the line printed on the
// console before it runs (null for none).
Command NandWriteCommand(bool image, const ImageWritePlan& plan, const char* target, const char* source,
                         uint32_t data_offset, const char** console_line) {
  const std::vector<std::string> range = {Number(data_offset), Number(plan.length)};
  if (plan.writer == "nandwrite_mboot") {
    *console_line = "MTD_BOOTLOAD\n";
    return Words({"/usr/sbin/nandwrite_mboot", "-g", range[0], "-l", range[1], "-m", source});
  }
  if (plan.writer == "ubiupdatevol") {
    *console_line = "MTD_BOOTLOAD\n";
    return Words({"/usr/sbin/ubiupdatevol", kUbiVolume, "--skip", range[0], "-s", range[1], source});
  }
  const bool raw_program = plan.read_back == ReadBack::kOutsideThisSystem;
  if (raw_program && image) *console_line = "MTD_PROGRAM\n";
  return Words(
      {"/usr/sbin/nandwrite", raw_program ? "-o" : "-p", target, "-g", range[0], "-l", range[1], "-m", source});
}

// Success when written, or the failure. *done_early is set when the configuration
// was only cleared and the writer ends without its closing report.
frame::Status WriteNand(WriteSource source_kind, const frame::DeviceProfile& profile, const RootFacts& facts,
                        const ImageWritePlan& plan, const char* target, const char* source, uint32_t data_offset,
                        frame::ExpectedBytes& expected, bool* done_early) {
  const bool image = source_kind == WriteSource::kPackageImage;
  if (plan.action == WriteAction::kClearRuntime) {
    frame::RunShellCommand(kClearRuntime);
    UPD_REPORT(kModuleUpdate, "rm -rf /var/runtime/*.\n");
    *done_early = true;
    return {};
  }

  // Every command of the write is built, and checked against the word table,
  // before the erase: a write that cannot run must leave the partition as it was.
  const Command erase = Words({image ? kPackageBusybox : kDeviceBusybox, "flash_eraseall", target});
  const bool erase_only = plan.action == WriteAction::kEraseOnly;  // the configuration partition is only erased
  const char* console_line = nullptr;
  Command write;
  if (!erase_only) write = NandWriteCommand(image, plan, target, source, data_offset, &console_line);
  if (frame::CheckCommandLine(erase.words) != 0) return frame::Status::Failure(-1, "Erase flash failed.\n");
  if (!erase_only && frame::CheckCommandLine(write.words) != 0) {
    UPD_REPORT(kModuleUpdate, "%s\n", write.Text().c_str());
    return frame::Status::Failure(-1, "NAND flash write final failed.\n");
  }

  // Every attempt starts from an erased partition: a write over pages that an
  // earlier attempt programmed would not land what it is given.
  for (int attempt = 0;; ++attempt) {
    UPD_REPORT(kModuleUpdate, "%s\n", erase.Text().c_str());
    int erased = erase.Run();
    if (erased != 0) {
      UPD_LOG(kModuleUpdate, "Erase flash failed, err=%d\n", erased);
      return frame::Status::Failure(erased, "Erase flash failed.\n");
    }
    if (erase_only) return {};

    if (console_line != nullptr) frame::Console("%s", console_line);
    UPD_REPORT(kModuleUpdate, "%s\n", write.Text().c_str());
    if (write.Run() == 0 && WrittenAsExpected(plan, expected)) break;
    UPD_REPORT(kModuleUpdate, "NAND flash write failed[%d].\n", attempt);
    if (attempt == kFlashWriteAttempts - 1) return frame::Status::Failure(-1, "NAND flash write final failed.\n");
    platform::SystemClock().SleepSeconds(1);
  }

  if (image && !facts.yaffs2 && !facts.jffs2 && !facts.squashfs && profile.IsSlot(frame::kSlotTvConfig, target)) {
    bootenv::NvramSetRecord record = bootenv::MakeNvramSetRecord("sync_mmap", "1");
    bootenv::SetEnvToFlash(&record);
  }
  return {};
}

// What the board knows of the device a write lands on, before anything is erased.
LandingSite AskLandingSite(const frame::DeviceProfile& profile, WriteSource source_kind, int32_t kind,
                           const char* target) {
  LandingSite site;
  if (kind == frame::kStorageEmmc) return site;  // bounded by the partition's row
  const char* device = kind == frame::kStorageNor && source_kind == WriteSource::kPackageImage ? kWholeChip : target;
  platform::MtdDeviceFacts facts;
  if (platform::Flash().MtdFacts(device, &facts)) {
    site.known = true;
    site.size = facts.size;
    site.erase_size = facts.erase_size;
    if (kind == frame::kStorageNand) site.bad_blocks = facts.bad_blocks;
  }
  if (kind == frame::kStorageNand && profile.IsSlot(frame::kSlotTvConfig, target)) {
    uint64_t size = 0;
    if (platform::Flash().DeviceSize(kUbiVolume, &size)) site.volume_size = size;
  }
  return site;
}

// The eMMC output device: the target, or for the partition looked up by name the
// device the misc driver gives.
std::string EmmcOutputDevice(WriteSource source_kind, const frame::DeviceProfile& profile, const char* target) {
  if (source_kind != WriteSource::kPackageImage || !profile.IsSlot(frame::kSlotNamedPartition, target) ||
      profile.IsSlot(frame::kSlotProgram, target) || profile.IsSlot(frame::kSlotActivex, target) ||
      profile.IsSlot(frame::kSlotConfig, target)) {
    return target;
  }
  facts::PartInfoRequest request{};
  request.storage_kind = frame::kStorageEmmc;
  std::strncpy(request.name, kNamedPartition, sizeof request.name - 1);
  int result = facts::GetPartInfo(&request);
  if (result == 0) {
    UPD_REPORT(kModuleUpdate, "update part info! begin write to %s\n", request.device);
    return request.device;
  }
  UPD_LOG(kModuleUpdate, "get %s part info failed ! iRet = %d\n", kNamedPartition, result);
  return target;
}

// Success, or the failure of the write with the words its entry point reports.
frame::Status WriteFlash(WriteSource source_kind, const char* target, const char* source, int32_t partition_size,
                         int32_t kind, uint32_t data_offset, uint32_t data_length, uint32_t flash_offset,
                         frame::ExpectedBytes* expected) {
  // A call without a target device is refused before anything runs.
  if (target == nullptr || target[0] == '\0' || source == nullptr) return frame::Status::Failure(-1, "");
  const frame::DeviceProfile& profile = frame::CurrentProfile();
  RootFacts facts;
  if (source_kind == WriteSource::kPackageImage) facts = ReadRootFacts();
  UPD_REPORT(kModuleUpdate, "Begin write flash, mtd:%s\n", target);

  const ImageWriteRequest request =
      WriteRequestOf(profile, source_kind, target, partition_size, kind, data_offset, data_length, flash_offset);
  std::string output_device;
  if (kind == frame::kStorageEmmc && data_length != 0 && data_length <= static_cast<uint32_t>(partition_size)) {
    output_device = EmmcOutputDevice(source_kind, profile, target);
  }
  const ImageWritePlan plan = PlanImageWrite(profile, request, facts,
                                             AskLandingSite(profile, source_kind, kind, target), output_device.c_str());
  if (plan.action == WriteAction::kRefused) return plan.refusal;
  if (plan.action == WriteAction::kNothing) {
    ReportEmpty(target);
    UPD_REPORT(kModuleUpdate, "Write flash over.\n");
    return {};
  }

  // Without checked bytes the read-back holds the write to the source as it is.
  SourceFileBytes as_it_is(source, data_offset, plan.length);
  if (expected == nullptr) {
    if (plan.action == WriteAction::kWrite && plan.read_back != ReadBack::kOutsideThisSystem) {
      UPD_LOG(kModuleUpdate, "no checked bytes for %s: read back against %s as it is\n", target, source);
    }
    expected = &as_it_is;
  }

  frame::Status written;
  if (kind == frame::kStorageNor) {
    written = WriteNor(source_kind, plan, target, source, data_offset, *expected);
  } else if (kind == frame::kStorageEmmc) {
    written = WriteEmmc(source_kind, plan, target, source, partition_size, data_offset, flash_offset, *expected);
  } else {
    bool done_early = false;
    written = WriteNand(source_kind, profile, facts, plan, target, source, data_offset, *expected, &done_early);
    if (done_early) return written;
  }
  if (!written.ok()) return written;
  UPD_REPORT(kModuleUpdate, "Write flash over.\n");
  return {};
}

}  // namespace

RootFacts ReadRootFacts() {
  RootFacts root;
  root.yaffs2 = facts::KernelCmdlineHas("yaffs2") == 0;
  root.jffs2 = facts::KernelCmdlineHas("jffs2") == 0;
  root.squashfs = facts::KernelCmdlineHas("squashfs") == 0;
  root.ext4 = facts::KernelCmdlineHas("ext4") == 0;
  return root;
}

int WriteFlashImage(const char* target, const char* source, int32_t partition_size, int32_t kind, uint32_t data_offset,
                    uint32_t data_length, uint32_t flash_offset, frame::ExpectedBytes* expected) {
  // A component whose bytes are not all in the package (a package cut short, whose
  // CRC a forced update does not check) would leave the partition half written
  // behind a successful write: it is refused before anything is erased.
  const auto package = source != nullptr ? platform::FactsAt(source) : std::nullopt;
  if (package && static_cast<uint64_t>(data_offset) + data_length > package->size) {
    UPD_REPORT(kModuleUpdate, "image of %u bytes at %u is beyond the end of %s (%lld bytes)\n", data_length,
               data_offset, source, static_cast<long long>(package->size));
    return -1;
  }
  return frame::ReportFailure(kModuleUpdate, __LINE__,
                              WriteFlash(WriteSource::kPackageImage, target, source, partition_size, kind, data_offset,
                                         data_length, flash_offset, expected));
}

int WriteFlashFile(const char* target, const char* source, int32_t partition_size, int32_t kind, uint32_t data_offset,
                   uint32_t data_length, uint32_t flash_offset, frame::ExpectedBytes* expected) {
  return frame::ReportFailure(kModuleUpdate, __LINE__,
                              WriteFlash(WriteSource::kWholeFile, target, source, partition_size, kind, data_offset,
                                         data_length, flash_offset, expected));
}

}  // namespace flash
