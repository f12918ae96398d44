#include "pipeline/board_actions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "bootenv/boot_env.h"
#include "customisation/custom_loader.h"
#include "customisation/language_settings.h"
#include "flash/flash_writer.h"
#include "frame/log.h"
#include "frame/progress_files.h"
#include "frame/run_state.h"
#include "frame/shell_quote.h"
#include "frame/shell_runner.h"
#include "package/decryption.h"
#include "package/extraction.h"
#include "package/integrity.h"
#include "package/verified_range.h"
#include "pipeline/boot_loader_prompt.h"
#include "pipeline/environment_preparation.h"
#include "pipeline/install_plan.h"
#include "pipeline/relaunch_staging.h"
#include "pipeline/relocation.h"
#include "pipeline/update_records.h"
#include "platform/file.h"
#include "platform/file_io.h"
#include "platform/services.h"
#include "versions/update_validity.h"
#include "versions/version_context.h"

namespace pipeline {
namespace {

using frame::kModuleUpdate;

constexpr const char* kCustomArchive = "/tmp/custom.zip";

}  // namespace

void BoardActions::Fail(int code) {
  frame::FailRun(code);
}

void BoardActions::Progress(int percent) {
  frame::ReportProgress(percent);
}

void BoardActions::CompleteCheck() {
  frame::RunState& state = frame::TheRunState();
  std::lock_guard<std::mutex> lock(state.progress_mutex);
  state.progress = 0;
  state.complete = 1;
}

void BoardActions::RemoveProgressFiles() {
  frame::RemoveProgressFiles();
}

bool BoardActions::ServicesStopped() {
  frame::RunState& state = frame::TheRunState();
  std::lock_guard<std::mutex> lock(state.progress_mutex);
  return state.environment_prepared != 0;
}

void BoardActions::StopServices() {
  pipeline::StopServices();
}

int BoardActions::PrepareEnvironment() {
  return pipeline::PrepareEnvironment();
}

void BoardActions::CopyModelFiles() {
  pipeline::CopyModelFiles();
}

int BoardActions::ReadHead(const frame::UpdateRequest& request, const acquisition::PackageHeadBuffers& buffers,
                           std::string* package_path) {
  const frame::PackageNames names = frame::MakePackageNames(request);
  *package_path = names.local;
  return acquisition::ReadPackageHead(request, names.remote, buffers);
}

int BoardActions::ConfirmBootLoader() {
  return ConfirmBootLoaderUpdate();
}

int BoardActions::CheckValidity(const frame::UpdateRequest& request, std::span<char> head_text,
                                std::span<char> compat_list, uint32_t* expected_crc) {
  return versions::CheckUpdateValid(request.ForceFlag, request.CheckFlag, request.UpdateType, head_text, compat_list,
                                    expected_crc);
}

bool BoardActions::HasPublicKey() {
  return platform::PathExists(acquisition::kPublicKeyPath);
}

int BoardActions::CheckPackage(const PackageCheck& check) {
  return CheckPackageFile(check, HasPublicKey() ? acquisition::kPublicKeyPath : nullptr);
}

int BoardActions::Shell(const std::string& command) {
  return frame::RunShellCommand(command);
}

int BoardActions::ExtractTool(const package::FileStruct& tool, const std::string& package_path,
                              const package::PieceFingerprints* pieces) {
  return ExtractCheckedTool(tool, package_path.c_str(), pieces);
}

int BoardActions::MakeFreshFolder(const std::string& path) {
  return platform::Files().MakeFreshFolder(path.c_str(), 0700);
}

int BoardActions::Relaunch(const RelaunchRequest& relaunch) {
  PackageLink link;
  int result = StageRelaunch(relaunch.package_path, relaunch.group, relaunch.words, &link);
  if (link.made == 1) RestorePackageName(link);
  return result;
}

void BoardActions::ApplyLanguageSettings() {
  customisation::ApplyLanguageSettings();
}

// "/tmp/busybox" starts this run's flash and decryption tools: it is used only when
// it is a tool this run made (or its first pass, or this very executable); anything
// else there is replaced by a fresh copy of this executable.
int BoardActions::ProvideTool() {
  if (PackageToolIsOurs()) return 0;
  std::string self;
  if (!ReadSelfPath(&self)) return -1;
  std::string command = "cp  -f " + frame::ShellQuote(self) + " " + kPackageTool;
  int result = platform::Files().ClaimFile(kPackageTool) != 0 ? -1 : frame::RunShellCommand(command);
  struct stat made {};
  if (result == 0 && !platform::Files().PrivateFileStatus(kPackageTool, &made)) result = -1;
  if (result != 0) {
    UPD_REPORT(kModuleUpdate, "exec cmd %s failed\n", command.c_str());
    return result;
  }
  RememberPackageTool(made);
  return 0;
}

DecryptOutcome BoardActions::Decrypt(const std::string& package_path, const package::FileStructTable& table) {
  if (package::DecryptPackage(package_path.c_str(), package::KeptSubImageCount(), table.entries.get(),
                              versions::TheVersionContext().KeyFactorText) != 0) {
    return DecryptOutcome::kDecryptFailed;
  }
  if (package::ClearEncryptionMarker(package_path.c_str()) != 0) return DecryptOutcome::kMarkerNotCleared;
  return DecryptOutcome::kDone;
}

std::shared_ptr<const package::PieceFingerprints> BoardActions::FingerprintPackage(const std::string& package_path) {
  const package::PackageScan scan(package_path.c_str(), true, false);
  if (scan.Pieces().file_length == 0) return nullptr;
  return std::make_shared<const package::PieceFingerprints>(scan.Pieces());
}

int BoardActions::CopyCustomArchive(const package::FileStruct& entry, const std::string& package_path) {
  return package::CopyFileRange(package_path.c_str(), entry.FileOffset, entry.FileLength, kCustomArchive);
}

int BoardActions::LoadCustomisation() {
  return customisation::UPDATE_LoadCustom(kCustomArchive);
}

void BoardActions::StopGarbageCollection() {
  int count = 0;
  platform::UniqueFile mtd(std::fopen("/proc/mtd", "r"));
  if (!mtd) {
    UPD_REPORT(kModuleUpdate, "Failed to open %s\n", std::strerror(errno));
  } else {
    char line[512];
    while (std::fgets(line, sizeof line, mtd.get()) != nullptr) {
      if (std::strncmp(line, "mtd", 3) == 0) ++count;
    }
  }
  for (int m = 0; m < count; ++m) {
    std::string command = "killall -9 jffs2_gcd_mtd" + std::to_string(m);
    UPD_REPORT(kModuleUpdate, "kill cmd %s\n", command.c_str());
    frame::RunShellCommand(command);
  }
}

int BoardActions::RepairBootEnvironment() {
  return bootenv::UpdateEnvCrc();
}

int BoardActions::Write(const ComponentWrite& write) {
  // Read back against the bytes this process checked; without a check, against
  // the package as it is.
  std::unique_ptr<package::VerifiedRange> checked;
  if (write.pieces != nullptr) {
    checked = std::make_unique<package::VerifiedRange>(*write.pieces, write.package_path, write.entry.FileOffset,
                                                       write.entry.FileLength);
  }
  return flash::WriteFlashImage(write.device, write.package_path.c_str(),
                                static_cast<int32_t>(write.partition_size & 0xffffffffU), write.storage_kind,
                                write.entry.FileOffset, write.entry.FileLength, write.entry.FlashOffset, checked.get());
}

void BoardActions::Finishing() {
  frame::WorkerFinishing();
}

void BoardActions::WriteRecord(const char* head_text) {
  WriteUpdateRecord(head_text);
}

void BoardActions::RemoveDownloadedPackage() {
  frame::RemoveDownloadedPackage();
}

void BoardActions::Finished() {
  frame::WorkerFinished();
}

}  // namespace pipeline
