#include "pipeline/update_pipeline.h"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "acquisition/package_head.h"
#include "bootenv/boot_env.h"
#include "frame/device_profile.h"
#include "frame/log.h"
#include "frame/progress_files.h"
#include "frame/run_state.h"
#include "frame/update_types.h"
#include "package/integrity.h"
#include "pipeline/boot_loader_prompt.h"
#include "pipeline/environment_preparation.h"
#include "pipeline/package_application.h"
#include "pipeline/update_records.h"
#include "versions/update_validity.h"

namespace pipeline {
namespace {

using frame::kModuleUpdate;

bool PublicKeyExists() {
  return ::access(acquisition::kPublicKeyPath, F_OK) == 0;
}

bool ServicesStopped() {
  frame::RunState& state = frame::TheRunState();
  std::lock_guard<std::mutex> lock(state.progress_mutex);
  return state.environment_prepared != 0;
}

void CompleteCheck() {
  frame::RunState& state = frame::TheRunState();
  std::lock_guard<std::mutex> lock(state.progress_mutex);
  state.progress = 0;
  state.complete = 1;
}

}  // namespace

void UPDATE_LoadUpdate(frame::UpdateRequest* request) {
  UPD_LOG(kModuleUpdate, "UPDATE_LoadUpdate\n");
  const uint32_t type = request->UpdateType;
  const bool first_pass = (type & frame::kTypeFirstPass) != 0;
  const bool boot_loader = (type & frame::kTypeBootLoader) != 0;

  // A check only reads the package: the recorder keeps running and the system is
  // left as it is (no service stop, no copies or mounts, no flash write). A fetched
  // package that finds no room beside the running services fails its transfer.
  const bool check_only = request->CheckFlag == 1;
  if (!check_only) {
    if (frame::IsTftpOrFtp(request->TransType) && !ServicesStopped()) StopServices();

    if ((boot_loader && !first_pass) || (type & frame::kTypeConfig) != 0) {
      UPD_REPORT_LINE(kModuleUpdate, "Nothing to do.");
    } else {
      UPD_REPORT_LINE(kModuleUpdate, "cp lib and tools.");
      if (PrepareEnvironment() != 0) {
        UPD_LOG(kModuleUpdate, "Falied to read LD lib source\n");
        frame::FailRun(kPipelinePrepareFailed);
        return;
      }
    }
  }

  struct CompatList {
    char text[package::kCompatListSize] = {};
  };
  std::unique_ptr<CompatList> compat_list;
  try {
    compat_list = std::make_unique<CompatList>();
  } catch (const std::bad_alloc&) {
    UPD_REPORT_LINE(kModuleUpdate, "Failed to alloc compatlist memory.");
    frame::FailRun(kPipelineNoMemory);
    return;
  }

  char head_text[package::kHeadTextSize] = {};
  unsigned char signed_digest[acquisition::kSignedDigestSize] = {};
  const frame::PackageNames names = frame::MakePackageNames(*request);

  int head = acquisition::ReadPackageHead(*request, names.remote,
                                          acquisition::PackageHeadBuffers{head_text, compat_list->text, signed_digest});
  if (head != 0) {
    UPD_REPORT_LINE(kModuleUpdate, "Failed to get Image head.");
    frame::FailRun(head);
    return;
  }

  package::FileStructTable table = package::ReadFileStructTable(names.local.c_str());
  if (table.count == 0) {
    UPD_REPORT_LINE(kModuleUpdate, "update failed! please try again!");
    frame::FailRun(kPipelineTableUnreadable);
    return;
  }

  if (boot_loader && !first_pass) {
    UPD_REPORT(kModuleUpdate, "warning: it will be a risk to update u-boot!");
    if (ConfirmBootLoaderUpdate() != 0) {
      UPD_REPORT_SPLIT(kModuleUpdate, "\r\nuser quit updating u-boot.bin!\n", "\r\nuser quit updating u-boot.bin!\n");
      frame::FailRun(-1);
      return;
    }
  }

  uint32_t expected_crc = 0;
  int valid = versions::CheckUpdateValid(request->ForceFlag, request->CheckFlag, type, std::span<char>(head_text),
                                         std::span<char>(compat_list->text), &expected_crc);
  if (valid != 0) {
    UPD_REPORT_LINE(kModuleUpdate, "check update valid failed.");
    frame::FailRun(valid);
    return;
  }
  compat_list.reset();

  if (boot_loader && !check_only) {
    if (bootenv::CheckEnvUpdate() == bootenv::kEnvUpdateNeeded) {
      int repaired = bootenv::UpdateEnvCrc();
      if (repaired != 0) {
        UPD_REPORT(kModuleUpdate, "\nfailed to update back env iRet %d.\n", repaired);
        frame::FailRun(-1);
        return;
      }
      UPD_REPORT(kModuleUpdate, "\nsuccess to update envcrc bakenvcrc. \n");
    } else {
      UPD_REPORT(kModuleUpdate, "\nno need to update envcrc bakenvcrc. \n");
    }
  }

  if (!check_only && versions::NeedModelCopy() == 1) CopyModelFiles();

  if (check_only) {
    // One read of the package serves both checks.
    const bool check_signature = PublicKeyExists();
    const package::PackageScan scan(names.local.c_str(), true, check_signature);
    if (scan.CheckCrc(expected_crc) != 0) {
      UPD_REPORT_LINE(kModuleUpdate, "update check crc failed.");
      frame::RemoveProgressFiles();
      frame::FailRun(kPipelineCrcFailed);
      return;
    }
    if (check_signature) {
      if (scan.CheckDigSig(signed_digest) != 0) {
        UPD_REPORT_LINE(kModuleUpdate, "update check digital signature failed.");
        frame::RemoveProgressFiles();
        frame::FailRun(kPipelineSignatureFailed);
        return;
      }
      UPD_LOG(kModuleUpdate, "Count sha256 over!\n");
    }
    CompleteCheck();
    return;
  }

  if (!ServicesStopped()) StopServices();
  pipeline::ApplicationContext context;
  context.request = request;
  context.package_path = names.local;
  context.table = &table;
  context.expected_crc = expected_crc;
  context.signed_digest = &signed_digest;
  int applied = pipeline::ApplyPackage(&context);
  if (applied != 0) {
    UPD_REPORT(kModuleUpdate, "update failed! please try again!, ulRet=%d\n", applied);
    frame::FailRun(applied);
    return;
  }
  // The main thread waits for the end of the worker after a finished update, so the
  // record and the clean-up below are not cut off when the process ends.
  frame::WorkerFinishing();
  frame::ReportProgress(99);
  if (request->CheckFlag == 0) frame::ReportProgress(100);
  if (frame::IsFullUpdate(type) && !first_pass) WriteUpdateRecord(head_text);
  UPD_REPORT_LINE(kModuleUpdate, "done!");
  frame::RemoveDownloadedPackage();
  frame::WorkerFinished();
}

}  // namespace pipeline
