#include "pipeline/debug_loader.h"

#include <cstdint>
#include <string>

#include "flash/flash_writer.h"
#include "frame/device_profile.h"
#include "frame/log.h"
#include "frame/progress_files.h"
#include "frame/run_state.h"
#include "frame/shell_quote.h"
#include "frame/shell_runner.h"
#include "frame/update_types.h"
#include "package/integrity.h"
#include "pipeline/environment_preparation.h"
#include "platform/file_io.h"
#include "platform/services.h"

namespace pipeline {
namespace {

using frame::kModuleUpdate;

// Ties a request bit to the image's name at the source, the place a fetch stores it, and the slot
// and row under which the device profile lists its device and its partition.
struct DebugComponent {
  uint32_t bit;
  const char* image;
  const char* local_file;
  int slot;
  int row;
};

// Searched in this order: the first bit set in the request wins.
constexpr DebugComponent kComponents[] = {
    {frame::kTypeKernel, "uImage", "/tmp/uImage", frame::kSlotKernel, frame::kRowKernel},
    {frame::kTypeProgram, "program.img", "/tmp/program.img", frame::kSlotProgram, frame::kRowProgram},
    {frame::kTypeActivex, "activex.img", "/tmp/activex.img", frame::kSlotActivex, frame::kRowActivex},
    {frame::kTypeBootLoader, "u-boot.bin", "/tmp/u-boot.bin", frame::kSlotBootLoader, frame::kRowBootLoader},
    {frame::kTypeSlaveBootLoader, "u-boot_slave.bin", "/tmp/u-boot_slave.bin", frame::kSlotSlaveBootLoader,
     frame::kRowSlaveBootLoader},
    {frame::kTypeSlaveKernel, "uImage_slave", "/tmp/uImage_slave", frame::kSlotSlaveKernel, frame::kRowSlaveKernel},
    {frame::kTypeSlaveProgram, "program_slave.img", "/tmp/program_slave.img", frame::kSlotSlaveProgram,
     frame::kRowSlaveProgram},
    {frame::kTypeConfig, "config.img", "/tmp/config.img", frame::kSlotConfig, frame::kRowConfig},
};

constexpr int kFetchAttempts = 3;
constexpr const char* kPasswordMask = "******";

// The fetch command of a tftp or ftp request, with the password masked when asked.
std::string FetchCommand(const frame::UpdateRequest& request, const std::string& remote, const char* local,
                         bool masked) {
  if (request.TransType == frame::kTransFtp) {
    return "ftpget -u " + frame::ShellQuote(request.UserName) + " -p " +
           (masked ? std::string(kPasswordMask) : frame::ShellQuote(request.Password)) + " -- " +
           frame::ShellQuote(request.RemoteAddr) + " " + frame::ShellQuote(local) + " " + frame::ShellQuote(remote);
  }
  return "tftp -g -r " + frame::ShellQuote(remote) + " -l " + frame::ShellQuote(local) + " " +
         frame::ShellQuote(request.RemoteAddr) + " -b 8192";
}

// Reads the flag under the same mutex that StopServices holds when it sets it.
bool ServicesStopped() {
  frame::RunState& state = frame::TheRunState();
  std::lock_guard<std::mutex> lock(state.progress_mutex);
  return state.environment_prepared != 0;
}

}  // namespace

int FileSize(const char* path) {
  const auto facts = platform::FactsAt(path);
  if (!facts) return -1;
  return static_cast<int>(facts->size);
}

int DebugLoadComponent(frame::UpdateRequest* request) {
  // The debug mode writes images that nothing checks: a board that holds the public
  // key takes signed packages only, so the load is refused before anything is
  // stopped, fetched or erased.
  if (platform::PathExists(package::kPublicKeyPath)) {
    UPD_REPORT(kModuleUpdate, "debug load refused: this board takes signed packages only (%s).\n",
               package::kPublicKeyPath);
    return -1;
  }
  const DebugComponent* component = nullptr;
  for (const DebugComponent& candidate : kComponents) {
    if (request->UpdateType & candidate.bit) {
      component = &candidate;
      break;
    }
  }
  if (component == nullptr) {
    UPD_REPORT(kModuleUpdate, "not support this type, please check you param!\n");
    return -1;
  }
  // A cloud request fetches nothing in this mode: there is no file to write.
  if (request->TransType == frame::kTransCloud) {
    UPD_REPORT(kModuleUpdate, "debug load of %s from the cloud is not supported, nothing written.\n", component->image);
    return -1;
  }

  std::string remote = component->image;
  if (request->PathFlag == 1) {
    remote = std::string(request->LocalPath) + "/" + component->image;
    if (remote.size() > 511) remote.resize(511);
  }
  // A local request writes the image file from its directory.
  std::string source = request->TransType == frame::kTransLocal ? remote : component->local_file;

  frame::ReportProgress(5);
  if (!ServicesStopped()) pipeline::StopServices();
  frame::ReportProgress(10);

  // The component written decides the fetch: a configuration bit beside the
  // kernel must not leave the kernel to whatever "/tmp/uImage" held before.
  const bool configuration = component->bit == frame::kTypeConfig;
  if (frame::IsTftpOrFtp(request->TransType) && !configuration) {
    // An image left by an earlier run is removed first: a fetch that lands
    // nothing then leaves nothing to install.
    platform::Files().RemoveFile(component->local_file);
    UPD_LOG(kModuleUpdate, "loadinging....\n");
    frame::Console("\n");
    const std::string command = FetchCommand(*request, remote, component->local_file, false);
    const std::string shown = FetchCommand(*request, remote, component->local_file, true);
    UPD_LOG(kModuleUpdate, "loading cmd: %s\n", shown.c_str());
    bool fetched = false;
    for (int attempt = 0; attempt < kFetchAttempts && !fetched; ++attempt) {
      // The client writes into a file this process has just made, never through a
      // link planted at the image's fixed name, nor into another user's file.
      fetched = platform::Files().ClaimFile(component->local_file) == 0 && frame::RunShellCommand(command, shown) == 0;
      if (!fetched) platform::SystemClock().SleepSeconds(1);
    }
    if (!fetched) {
      UPD_REPORT(kModuleUpdate, "load image file failed! please try again!\n");
      return -1;
    }
    UPD_LOG(kModuleUpdate, "loading done!\n");
  }
  frame::ReportProgress(40);

  // A missing image would have its partition erased and then not written: refuse
  // it before anything is erased. The configuration needs no file.
  int length = FileSize(source.c_str());
  if (component->bit != frame::kTypeConfig && (length < 0 || !platform::PathAccessible(source.c_str(), R_OK))) {
    UPD_REPORT(kModuleUpdate, "image file %s is missing or unreadable, nothing written.\n", source.c_str());
    return -1;
  }

  const frame::DeviceProfile& profile = frame::CurrentProfile();
  const frame::FlashPartition& row = profile.row(component->row);
  int written = flash::WriteFlashFile(profile.slot(component->slot).device, source.c_str(),
                                      static_cast<int32_t>(row.size & 0xffffffffU), profile.storage_kind, 0,
                                      static_cast<uint32_t>(length), static_cast<uint32_t>(row.offset & 0xffffffffU));
  if (written != 0) {
    UPD_REPORT(kModuleUpdate, "update uImage failed.\n");
    return written;
  }
  return 0;
}

}  // namespace pipeline
