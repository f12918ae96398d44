#include "flash/flash_writer.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bootenv/boot_env.h"
#include "facts/board_facts.h"
#include "frame/device_profile.h"
#include "frame/log.h"
#include "frame/shell_quote.h"
#include "frame/shell_runner.h"
#include "platform/services.h"

namespace flash {
namespace {

using frame::kModuleUpdate;

constexpr const char* kPackageBusybox = "/tmp/busybox";
constexpr const char* kDeviceBusybox = "/bin/busybox";
constexpr const char* kClearRuntime = "rm -rf /var/runtime/*";
constexpr const char* kWholeChip = "/dev/mtd0";
constexpr const char* kNamedPartition = "mdc.bin";
constexpr uint32_t kMiB = 1048576;

// Which entry point is writing: a component inside the package, or a whole file.
enum class Source { kPackageImage, kWholeFile };

struct RootFacts {
  bool yaffs2 = false;
  bool jffs2 = false;
  bool squashfs = false;
  bool ext4 = false;
};

RootFacts ReadRootFacts() {
  RootFacts facts;
  facts.yaffs2 = facts::KernelCmdlineHas("yaffs2") == 0;
  facts.jffs2 = facts::KernelCmdlineHas("jffs2") == 0;
  facts.squashfs = facts::KernelCmdlineHas("squashfs") == 0;
  facts.ext4 = facts::KernelCmdlineHas("ext4") == 0;
  return facts;
}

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

// Runs a write command until it succeeds, at most ten attempts with one-second
// pauses between them; false after the tenth failure (reported).
bool RunWithRetries(const Command& command, bool nor) {
  for (int attempt = 0;; ++attempt) {
    int result = command.Run();
    if (result == 0) return true;
    if (nor) {
      UPD_REPORT(kModuleUpdate, "NOR flash write failed[%d] error [%d]\n", attempt, result);
    } else {
      UPD_REPORT(kModuleUpdate, "NAND flash write failed[%d].\n", attempt);
    }
    if (attempt == kFlashWriteAttempts - 1) {
      UPD_REPORT(kModuleUpdate, nor ? "NOR flash write final failed.\n" : "NAND flash write final failed.\n");
      return false;
    }
    platform::SystemClock().SleepSeconds(1);
  }
}

// An empty component (an absent package entry) has nothing to write: a copy of
// length 0 would be the whole package for flashcp ("-l 0" is the whole file), and
// the package's head for dd, which copies the partition's size. Reported, true.
bool EmptyImage(const char* target, uint32_t data_length) {
  if (data_length != 0) return false;
  UPD_REPORT(kModuleUpdate, "image for %s is empty, nothing to write\n", target);
  return true;
}

int WriteNor(Source source_kind, const frame::DeviceProfile& profile, const char* target, const char* source,
             uint32_t data_offset, uint32_t data_length, uint32_t flash_offset) {
  const bool config = profile.IsSlot(frame::kSlotConfig, target);
  if (!config && EmptyImage(target, data_length)) return 0;
  Command command;
  if (source_kind == Source::kPackageImage) {
    command = config ? Shell(kClearRuntime)
                     : Words({kPackageBusybox, "flashcp", "-g", Number(data_offset), "-l", Number(data_length), "-o",
                              Number(flash_offset), source, kWholeChip});
    UPD_REPORT(kModuleUpdate, "cmd %s, part %s\n", command.Text().c_str(), target);
  } else {
    // The layout's offset is an address on the whole chip; a partition device
    // starts at its own data, so there the image goes to offset 0.
    const uint32_t device_offset = std::strcmp(target, kWholeChip) == 0 ? flash_offset : 0;
    command = config ? Words({kDeviceBusybox, "flash_eraseall", target})
                     : Words({kDeviceBusybox, "flashcp", "-g", Number(data_offset), "-l", Number(data_length), "-o",
                              Number(device_offset), source, target});
    UPD_REPORT(kModuleUpdate, "%s\n", command.Text().c_str());
  }
  return RunWithRetries(command, true) ? 0 : -1;
}

int WriteEmmc(Source source_kind, const frame::DeviceProfile& profile, const char* target, const char* source,
              int32_t partition_size, uint32_t data_offset, uint32_t data_length, uint32_t flash_offset) {
  Command command;
  if (profile.IsSlot(frame::kSlotConfig, target)) {
    command = Shell(kClearRuntime);
  } else {
    if (EmptyImage(target, data_length)) return 0;
    const uint32_t partition_bytes = static_cast<uint32_t>(partition_size);
    // A component larger than its partition would be cut: refused before
    // anything is written.
    if (data_length > partition_bytes) {
      UPD_REPORT(kModuleUpdate, "image of %u bytes does not fit in %s (%u bytes)\n", data_length, target,
                 partition_bytes);
      return -1;
    }
    const uint32_t count = partition_bytes / kMiB;
    // dd copies whole megabytes; where the partition ends in a part of one and
    // the component reaches into it, the copy is counted in bytes instead.
    const bool count_bytes = data_length > count * kMiB;
    std::string device = target;
    bool use_dd = true;
    if (source_kind == Source::kPackageImage) {
      if (profile.IsSlot(frame::kSlotNamedPartition, target) && !profile.IsSlot(frame::kSlotProgram, target) &&
          !profile.IsSlot(frame::kSlotActivex, target)) {
        facts::PartInfoRequest request{};
        request.storage_kind = frame::kStorageEmmc;
        std::strncpy(request.name, kNamedPartition, sizeof request.name - 1);
        int result = facts::GetPartInfo(&request);
        if (result == 0) {
          UPD_REPORT(kModuleUpdate, "update part info! begin write to %s\n", request.device);
          device = request.device;
        } else {
          UPD_LOG(kModuleUpdate, "get %s part info failed ! iRet = %d\n", kNamedPartition, result);
        }
      }
    } else {
      use_dd = profile.IsSlot(frame::kSlotProgram, target) || profile.IsSlot(frame::kSlotActivex, target) ||
               profile.IsSlot(frame::kSlotKernel, target) || profile.IsSlot(frame::kSlotBootLoader, target);
    }
    if (use_dd) {
      command = Shell("dd if=" + frame::ShellQuote(source) + " of=" + frame::ShellQuote(device) +
                      " bs=1M count=" + Number(count_bytes ? partition_bytes : count) + " skip=" + Number(data_offset) +
                      (count_bytes ? " iflag=skip_bytes,count_bytes" : " iflag=skip_bytes"));
    } else {
      char numbers[64];
      std::snprintf(numbers, sizeof numbers, " 0x%x 0x%x 0x%x 0x%x", data_offset, data_length, flash_offset,
                    static_cast<uint32_t>(partition_size));
      command = Shell("/var/cmdtmp/mmcwrite " + frame::ShellQuote(source) + numbers);
    }
  }
  if (source_kind == Source::kPackageImage) {
    UPD_REPORT(kModuleUpdate, "update CMD :%s, part %s \n", command.Text().c_str(), target);
  } else {
    UPD_REPORT(kModuleUpdate, "update CMD is %s\n", command.Text().c_str());
  }
  if (command.Run() != 0) {
    UPD_REPORT(kModuleUpdate, "update %s failed!\n", target);
    return -1;
  }
  frame::RunShellCommand("sync");
  frame::RunShellCommand("sync");
  frame::RunShellCommand("echo 1 > /proc/sys/vm/drop_caches");
  return 0;
}

// The NAND write command for the target; *console_line is the line printed on
// the console before it runs (null for none).
Command NandWriteCommand(bool image, const frame::DeviceProfile& profile, const RootFacts& facts, const char* target,
                         const char* source, uint32_t data_offset, uint32_t data_length, const char** console_line) {
  const bool slot_raw = profile.IsSlot(frame::kSlotProgram, target) || profile.IsSlot(frame::kSlotActivex, target);
  const bool no_root_words = !facts.yaffs2 && !facts.jffs2 && !facts.squashfs && !facts.ext4;
  const bool raw_program = image ? facts.yaffs2 && slot_raw : slot_raw;
  const bool boot_volume =
      image && no_root_words &&
      (profile.IsSlot(frame::kSlotBootLoader, target) || profile.IsSlot(frame::kSlotTvConfig, target));

  if (boot_volume && profile.IsSlot(frame::kSlotBootLoader, target)) {
    *console_line = "MTD_BOOTLOAD\n";
    return Words({"/usr/sbin/nandwrite_mboot", "-g", Number(data_offset), "-l", Number(data_length), "-m", source});
  }
  if (boot_volume) {
    *console_line = "MTD_BOOTLOAD\n";
    return Words(
        {"/usr/sbin/ubiupdatevol", "/dev/ubi0_0", "--skip", Number(data_offset), "-s", Number(data_length), source});
  }
  if (raw_program && image) *console_line = "MTD_PROGRAM\n";
  return Words({"/usr/sbin/nandwrite", raw_program ? "-o" : "-p", target, "-g", Number(data_offset), "-l",
                Number(data_length), "-m", source});
}

// 0 when written, or a failure result. *done_early is set when the configuration
// was only cleared and the writer ends without its closing report.
int WriteNand(Source source_kind, const frame::DeviceProfile& profile, const RootFacts& facts, const char* target,
              const char* source, uint32_t data_offset, uint32_t data_length, bool* done_early) {
  const bool image = source_kind == Source::kPackageImage;
  const bool config = profile.IsSlot(frame::kSlotConfig, target);
  if (image && config) {
    frame::RunShellCommand(kClearRuntime);
    UPD_REPORT(kModuleUpdate, "rm -rf /var/runtime/*.\n");
    *done_early = true;
    return 0;
  }

  // Every command of the write is built, and checked against the word table,
  // before the erase: a write that cannot run must leave the partition as it was.
  const Command erase = Words({image ? kPackageBusybox : kDeviceBusybox, "flash_eraseall", target});
  const bool erase_only = !image && config;  // the configuration partition is only erased
  const char* console_line = nullptr;
  Command write;
  if (!erase_only)
    write = NandWriteCommand(image, profile, facts, target, source, data_offset, data_length, &console_line);
  if (frame::CheckCommandLine(erase.words) != 0) {
    UPD_REPORT(kModuleUpdate, "Erase flash failed.\n");
    return -1;
  }
  if (!erase_only && frame::CheckCommandLine(write.words) != 0) {
    UPD_REPORT(kModuleUpdate, "%s\n", write.Text().c_str());
    UPD_REPORT(kModuleUpdate, "NAND flash write final failed.\n");
    return -1;
  }

  UPD_REPORT(kModuleUpdate, "%s\n", erase.Text().c_str());
  int erased = erase.Run();
  if (erased != 0) {
    UPD_LOG(kModuleUpdate, "Erase flash failed, err=%d\n", erased);
    UPD_REPORT(kModuleUpdate, "Erase flash failed.\n");
    return erased;
  }
  if (erase_only) return 0;

  if (console_line != nullptr) frame::Console("%s", console_line);
  UPD_REPORT(kModuleUpdate, "%s\n", write.Text().c_str());
  if (!RunWithRetries(write, false)) return -1;

  if (image && !facts.yaffs2 && !facts.jffs2 && !facts.squashfs && profile.IsSlot(frame::kSlotTvConfig, target)) {
    bootenv::NvramSetRecord record = bootenv::MakeNvramSetRecord("sync_mmap", "1");
    bootenv::SetEnvToFlash(&record);
  }
  return 0;
}

int WriteFlash(Source source_kind, const char* target, const char* source, int32_t partition_size, int32_t kind,
               uint32_t data_offset, uint32_t data_length, uint32_t flash_offset) {
  // A call without a target device is refused before anything runs.
  if (target == nullptr || target[0] == '\0' || source == nullptr) return -1;
  const frame::DeviceProfile& profile = frame::CurrentProfile();
  RootFacts facts;
  if (source_kind == Source::kPackageImage) facts = ReadRootFacts();
  UPD_REPORT(kModuleUpdate, "Begin write flash, mtd:%s\n", target);

  int result;
  if (kind == frame::kStorageNor) {
    result = WriteNor(source_kind, profile, target, source, data_offset, data_length, flash_offset);
  } else if (kind == frame::kStorageEmmc) {
    result = WriteEmmc(source_kind, profile, target, source, partition_size, data_offset, data_length, flash_offset);
  } else {
    bool done_early = false;
    result = WriteNand(source_kind, profile, facts, target, source, data_offset, data_length, &done_early);
    if (done_early) return result;
  }
  if (result != 0) return result;
  UPD_REPORT(kModuleUpdate, "Write flash over.\n");
  return 0;
}

}  // namespace

int WriteFlashImage(const char* target, const char* source, int32_t partition_size, int32_t kind, uint32_t data_offset,
                    uint32_t data_length, uint32_t flash_offset) {
  // A component whose bytes are not all in the package (a package cut short, whose
  // CRC a forced update does not check) would leave the partition half written
  // behind a successful write: it is refused before anything is erased.
  struct stat package {};
  if (source != nullptr && ::stat(source, &package) == 0 &&
      static_cast<uint64_t>(data_offset) + data_length > static_cast<uint64_t>(package.st_size)) {
    UPD_REPORT(kModuleUpdate, "image of %u bytes at %u is beyond the end of %s (%lld bytes)\n", data_length,
               data_offset, source, static_cast<long long>(package.st_size));
    return -1;
  }
  return WriteFlash(Source::kPackageImage, target, source, partition_size, kind, data_offset, data_length,
                    flash_offset);
}

int WriteFlashFile(const char* target, const char* source, int32_t partition_size, int32_t kind, uint32_t data_offset,
                   uint32_t data_length, uint32_t flash_offset) {
  return WriteFlash(Source::kWholeFile, target, source, partition_size, kind, data_offset, data_length, flash_offset);
}

}  // namespace flash
