#include "facts/board_facts.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "frame/device_profile.h"
#include "frame/log.h"
#include "platform/file_io.h"
#include "platform/mtd.h"
#include "platform/services.h"

namespace facts {
namespace {

// The first line of a /proc fact is read with a 256-byte line buffer.
constexpr std::size_t kFactLineMax = 255;

void CopyFact(char (&fact)[kBoardFactSize], const char* text, std::size_t length) {
  std::memset(fact, 0, sizeof fact);
  if (length > kBoardFactSize - 1) length = kBoardFactSize - 1;
  std::memcpy(fact, text, length);
}

}  // namespace

int KernelCmdlineHas(const char* word) {
  std::string line;
  if (platform::Processes().ReadFirstLine(kKernelCmdlineCommand, kFactLineMax, &line) !=
      platform::ProcessControl::PipeResult::kLine) {
    return -1;
  }
  return line.find(word) != std::string::npos ? 0 : -1;
}

int ReadFirstLineFact(const char* command, char (&fact)[kBoardFactSize]) {
  std::string line;
  if (platform::Processes().ReadFirstLine(command, kFactLineMax, &line) ==
          platform::ProcessControl::PipeResult::kLine &&
      !line.empty()) {
    // The last character is the line end when the line had one.
    CopyFact(fact, line.data(), line.size() - 1);
    return 0;
  }
  CopyFact(fact, kUnknownFact, std::strlen(kUnknownFact));
  return -1;
}

int ReadBoardType(char (&board_type)[kBoardFactSize]) {
  return ReadFirstLineFact(kBoardTypeCommand, board_type);
}

int ReadUbootRevision(char (&revision)[kBoardFactSize]) {
  return ReadFirstLineFact(kUbootRevisionCommand, revision);
}

int GetPartInfo(PartInfoRequest* request) {
  return GetPartInfoAt(kMiscDevice, request);
}

int GetPartInfoAt(const char* misc_device, PartInfoRequest* request) {
  platform::UniqueFd misc = platform::OpenFile(misc_device, O_RDWR);
  if (!misc) {
    UPD_REPORT(frame::kModuleUpdate, "open %s failed\n", misc_device);
    return -1;
  }
  if (platform::Devices().Ioctl(misc.get(), kPartInfoRequest, request) != 0) {
    // The name is reported as text even if the caller left it unterminated.
    char name[kPartInfoNameSize + 1] = {};
    std::memcpy(name, request->name, kPartInfoNameSize);
    UPD_REPORT(frame::kModuleUpdate, "Failed to get %s part index\n", name);
    return -1;
  }
  // The driver's text is used as a path: a driver that filled the whole field
  // leaves it without an end, and the path ends at the field's last byte instead.
  request->device[sizeof request->device - 1] = '\0';
  return 0;
}

int UnlockNorFlash(int result) {
  return UnlockNorFlashAt(kNorChipDevice, result);
}

int UnlockNorFlashAt(const char* chip_device, int result) {
  if (frame::CurrentProfile().storage_kind != frame::kStorageNor) return result;

  platform::UniqueFd chip = platform::OpenFile(chip_device, O_RDWR);
  if (!chip) {
    UPD_REPORT(frame::kModuleUpdate, "failed to open %s, error %s!\n", chip_device, std::strerror(errno));
    return result;
  }
  platform::MtdInfoUser info;
  if (platform::Devices().Ioctl(chip.get(), platform::kMemGetInfo, &info) != 0) {
    UPD_REPORT(frame::kModuleUpdate, "failed to get mtd info, error %s\n", std::strerror(errno));
    return result;
  }
  // Drivers without lock support answer EOPNOTSUPP (95) or the kernel's internal
  // ENOTSUPP (524); the run's result is decided already, so it is only reported.
  platform::EraseInfoUser region;
  region.start = 0;
  region.length = info.size;
  if (platform::Devices().Ioctl(chip.get(), platform::kMemUnlock, &region) != 0) {
    UPD_REPORT(frame::kModuleUpdate, "failed to unlock flash, error %s\n", std::strerror(errno));
  } else {
    UPD_REPORT_SPLIT(frame::kModuleUpdate, "unlock flash success!\n", "unlock flash success!\n");
  }
  return result;
}

}  // namespace facts
