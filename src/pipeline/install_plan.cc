#include "pipeline/install_plan.h"

#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "bootenv/boot_env.h"
#include "facts/board_facts.h"
#include "frame/device_profile.h"
#include "frame/log.h"
#include "frame/result_code.h"
#include "frame/update_types.h"
#include "package/integrity.h"
#include "package/signature.h"
#include "pipeline/relaunch_staging.h"
#include "pipeline/update_pipeline.h"
#include "versions/update_validity.h"
#include "versions/version_context.h"

namespace pipeline {
namespace {

using frame::kModuleComm;
using frame::kModuleUpdate;
using package::FileStruct;

constexpr const char* kOemFolder = "/tmp/oem";

// Where each component goes and what the board says around its write.
struct ComponentInfo {
  Component component;
  const char* name;
  int slot;
  int row;
  const char* announce;    // reported before the write
  const char* failed_log;  // logged when the write fails; null: nothing
};

constexpr ComponentInfo kComponents[] = {
    {Component::kKernel, "kernel", frame::kSlotKernel, frame::kRowKernel, "update uImage......",
     "update uImage failed.\n"},
    {Component::kBootLoader, "boot loader", frame::kSlotBootLoader, frame::kRowBootLoader, "loading u-boot.bin....",
     "update uboot failed.\n"},
    {Component::kProgram, "program", frame::kSlotProgram, frame::kRowProgram, "update program......",
     "update program failed.\n"},
    {Component::kConfig, "configuration", frame::kSlotConfig, frame::kRowConfig, "loading config....", nullptr},
};

const ComponentInfo& InfoOf(Component component) {
  for (const ComponentInfo& info : kComponents) {
    if (info.component == component) return info;
  }
  return kComponents[0];
}

const FileStruct& EntryOrEmpty(const package::FileStructTable& table, int index) {
  static const FileStruct kAbsent{};
  const FileStruct* entry = table.At(index);
  return entry != nullptr ? *entry : kAbsent;
}

int ProgramIndex() {
  return frame::CurrentProfile().slot(frame::kSlotProgram).package_index;
}

Step Make(StepKind kind, int value = 0) {
  Step step;
  step.kind = kind;
  step.value = value;
  return step;
}

Step WriteOf(Component component, int rule = 0, std::string revision = "") {
  Step step = Make(StepKind::kWrite, rule);
  step.component = component;
  step.text = std::move(revision);
  return step;
}

Step ShellOf(const char* before, std::string command) {
  Step step = Make(StepKind::kShell);
  step.before = before;
  step.text = std::move(command);
  return step;
}

std::string BoardUbootRevision() {
  char buffer[facts::kBoardFactSize] = {};
  facts::ReadUbootRevision(buffer);
  return buffer;
}

ComponentWrite WriteFor(const ApplicationContext& context, const Step& step) {
  const frame::DeviceProfile& profile = frame::CurrentProfile();
  const ComponentInfo& info = InfoOf(step.component);
  ComponentWrite write;
  write.component = info.name;
  write.group = context.GroupName;
  write.entry_index = profile.slot(info.slot).package_index;
  write.entry = EntryOrEmpty(*context.table, write.entry_index);
  write.device = profile.slot(info.slot).device;
  write.partition = profile.row(info.row).name;
  write.partition_size = profile.row(info.row).size;
  write.partition_offset = profile.row(info.row).offset;
  write.storage_kind = profile.storage_kind;
  write.package_path = context.package_path;
  write.forcing_rule = step.value;
  write.after_prompt = context.prompted && step.component == Component::kBootLoader && step.value == 0;
  write.after_decryption = context.decrypted_in_process;
  write.pieces = context.pieces;
  return write;
}

int RunDecrypt(ApplicationContext* context, InstallActions& actions) {
  switch (actions.Decrypt(context->package_path, *context->table)) {
    case DecryptOutcome::kDone:
      break;
    case DecryptOutcome::kDecryptFailed:
      UPD_REPORT_LINE(kModuleUpdate, "Bin decrypte failed.");
      actions.Fail(-1);
      return -1;
    case DecryptOutcome::kMarkerNotCleared:
      UPD_REPORT_LINE(kModuleUpdate, "Bin encrypte flag del failed.");
      actions.Fail(-1);
      return -1;
  }
  // No later group of this process decrypts again.
  versions::VersionContext& versions_context = versions::TheVersionContext();
  package::KeptSubImageCount() = 0;
  context->decrypted_after_check = context->package_checked;
  context->decrypted_in_process = true;
  // The decryption rewrote the checked bytes in place: the writes are read back
  // against the package as this process's decryption left it.
  if (context->pieces != nullptr) context->pieces = actions.FingerprintPackage(context->package_path);
  std::memset(versions_context.KeyFactorText, 0, sizeof versions_context.KeyFactorText);
  std::memset(versions_context.EncryptionMarker, 0, sizeof versions_context.EncryptionMarker);
  return 0;
}

int RunCustomisation(const ApplicationContext& context, const Step& step, InstallActions& actions, int* kept) {
  const FileStruct& custom = EntryOrEmpty(*context.table, ProgramIndex() + frame::kCustomArchiveIndexFromProgram);
  UPD_LOG(kModuleUpdate, "customization length: %d.\n", static_cast<int>(custom.FileLength));
  if (step.value == 0) return 0;
  UPD_LOG(kModuleUpdate, "update custom file.\n");
  int copied = actions.CopyCustomArchive(custom, context.package_path);
  if (copied != 0) {
    UPD_LOG(kModuleUpdate, "update unpack custom file failed.\n");
    return copied;
  }
  UPD_LOG(kModuleUpdate, "update UPDATE_LoadCustom.\n");
  *kept = actions.LoadCustomisation();
  if (*kept != 0) UPD_LOG(kModuleUpdate, "load custom failed.\n");
  return 0;
}

int RunRepair(InstallActions& actions) {
  if (bootenv::CheckEnvUpdate() != bootenv::kEnvUpdateNeeded) {
    UPD_REPORT(kModuleUpdate, "\nno need to update envcrc bakenvcrc. \n");
    return 0;
  }
  int repaired = actions.RepairBootEnvironment();
  if (repaired != 0) {
    UPD_REPORT(kModuleUpdate, "\nfailed to update back env iRet %d.\n", repaired);
    actions.Fail(-1);
    return -1;
  }
  UPD_REPORT(kModuleUpdate, "\nsuccess to update envcrc bakenvcrc. \n");
  return 0;
}

int RunWrite(const ApplicationContext& context, const Step& step, InstallActions& actions) {
  const ComponentInfo& info = InfoOf(step.component);
  if (step.value != 0) UPD_REPORT(kModuleUpdate, "Local need to force update uboot version: %s\n", step.text.c_str());
  UPD_REPORT_LINE(kModuleUpdate, "%s", info.announce);
  const ComponentWrite write = WriteFor(context, step);
  ReportEntryRead(write.entry);
  int written = actions.Write(write);
  if (written != 0 && info.failed_log != nullptr) UPD_LOG(kModuleUpdate, "%s", info.failed_log);
  return written;
}

// The package check with the board's words: the failure reported (and the
// progress files removed), the signature's success logged.
int ReportedCheck(const PackageCheck& check, InstallActions& actions) {
  const int result = actions.CheckPackage(check);
  if (result == frame::kResultOk) {
    if (actions.HasPublicKey()) UPD_LOG(kModuleUpdate, "Count sha256 over!\n");
    return frame::kResultOk;
  }
  UPD_REPORT_LINE(kModuleUpdate, result == frame::kResultCrcFailed ? "update check crc failed."
                                                                   : "update check digital signature failed.");
  actions.RemoveProgressFiles();
  return result == frame::kResultCrcFailed ? frame::kResultCrcFailed : frame::kResultSignatureFailed;
}

}  // namespace

int CheckPackageFile(const PackageCheck& check, const char* key_path) {
  // A forced run without a key checks nothing, but its writes are still read back
  // against the bytes as this scan saw them.
  if (check.skip_crc && key_path == nullptr && check.pieces == nullptr) return frame::kResultOk;
  // One read of the package serves both checks and the fingerprints.
  const package::PackageScan scan(check.package_path.c_str(), true, key_path != nullptr);
  if (!check.skip_crc && scan.CheckCrc(check.expected_crc) != 0) return frame::kResultCrcFailed;
  if (key_path == nullptr) {
    if (check.pieces != nullptr) *check.pieces = scan.Pieces();
    return frame::kResultOk;
  }
  // The signature block this scan read, opened with the key, in either format: the
  // bytes verified are the bytes hashed, whatever the head step read before.
  if (package::VerifyPackageSignature(scan, key_path).code != 0) return frame::kResultSignatureFailed;
  if (check.pieces != nullptr) *check.pieces = scan.Pieces();
  return frame::kResultOk;
}

GroupFacts GroupFactsOf(const ApplicationContext& context) {
  GroupFacts facts;
  const uint32_t group = context.group_bits;
  const bool installs = !RelaunchesPackageTool(group, *context.table);
  // A boot loader rule forces a write only of a boot loader the package holds.
  const package::FileStruct& boot_loader =
      EntryOrEmpty(*context.table, frame::CurrentProfile().slot(frame::kSlotBootLoader).package_index);
  if (installs && (group & frame::kTypeBootLoader) == 0 && boot_loader.FileLength != 0) {
    const versions::VersionContext& versions_context = versions::TheVersionContext();
    facts.forcing_rule = ForcingBootLoaderRule(versions_context.LocalInnerVersion, versions_context.ImagePubVersion,
                                               BoardUbootRevision, &facts.revision);
  }
  facts.copy_model_files = !context.model_files_copied && versions::NeedModelCopy() == 1;
  return facts;
}

std::vector<Step> PlanGroupSteps(const ApplicationContext& context, const GroupFacts& facts) {
  const uint32_t group = context.group_bits;
  std::vector<Step> steps;
  switch (GroupCheckOf(group, context.decrypted_after_check)) {
    case GroupCheck::kNone:
      break;
    case GroupCheck::kVerify:
      steps.push_back(Make(StepKind::kVerify));
      break;
    case GroupCheck::kCheckedBeforeDecryption:
      steps.push_back(Make(StepKind::kCheckedBeforeDecryption));
      break;
  }
  // Nothing is copied before the package passed its check.
  if (facts.copy_model_files) steps.push_back(Make(StepKind::kCopyModelFiles));
  steps.push_back(Make(StepKind::kRemoveOem));

  if (RelaunchesPackageTool(group, *context.table)) {
    steps.push_back(Make(StepKind::kExtractTool));
    Step relaunch = Make(StepKind::kRelaunch);
    relaunch.text = RelaunchWords(group & ~frame::kTypeFirstPass, context.one_relaunch, context.request->ForceFlag);
    steps.push_back(relaunch);
    return steps;
  }

  steps.push_back(Make(StepKind::kLanguageSettings));
  steps.push_back(Make(StepKind::kProvideTool));
  if (EncryptionMarkerSet()) steps.push_back(Make(StepKind::kDecrypt));
  const FileStruct& custom = EntryOrEmpty(*context.table, ProgramIndex() + frame::kCustomArchiveIndexFromProgram);
  const bool load_custom = custom.FileLength != 0 && (group & frame::kTypeBootLoader) == 0;
  steps.push_back(Make(StepKind::kCustomisation, load_custom ? 1 : 0));
  if ((group & 0x3f) != 0) steps.push_back(Make(StepKind::kStopGarbageCollection));

  if (group & frame::kTypeKernel) steps.push_back(WriteOf(Component::kKernel));
  if ((group & frame::kTypeBootLoader) == 0 && facts.forcing_rule != 0) {
    steps.push_back(WriteOf(Component::kBootLoader, facts.forcing_rule, facts.revision));
  }
  steps.push_back(Make(StepKind::kProgress, 60));
  if (group & frame::kTypeProgram) steps.push_back(WriteOf(Component::kProgram));
  for (int percent : {65, 70, 80}) steps.push_back(Make(StepKind::kProgress, percent));
  if (group & frame::kTypeBootLoader) {
    // The environment is repaired by the pass that writes the boot loader, after
    // the package was checked and the write confirmed, just before the write.
    steps.push_back(Make(StepKind::kRepairBootEnvironment));
    steps.push_back(WriteOf(Component::kBootLoader));
  }
  steps.push_back(Make(StepKind::kProgress, 85));

  if (group & frame::kTypeConfig) {
    // The time-zone file is saved before and restored after the write, whatever
    // the write's result.
    // It is kept in a folder of the tool's own, made afresh: a file or link that
    // anyone put at a fixed name in "/tmp" is never copied back into the
    // configuration.
    Step folder = Make(StepKind::kFreshFolder);
    folder.text = kTimeZoneFolder;
    steps.push_back(folder);
    steps.push_back(ShellOf("bakup localtime files ",
                            std::string("cp -arf /var/runtime/cfg/.localtime_factory ") + kTimeZoneFolder));
    Step config = WriteOf(Component::kConfig);
    config.keep_going = true;
    steps.push_back(config);
    steps.push_back(ShellOf("recover localtime files ", "mkdir -p /var/runtime/cfg"));
    steps.push_back(
        ShellOf(nullptr, std::string("cp -arf ") + kTimeZoneFolder + "/.localtime_factory /var/runtime/cfg"));
  }
  return steps;
}

int RunGroupSteps(ApplicationContext* context, const std::vector<Step>& steps, InstallActions& actions) {
  int kept = 0;
  for (const Step& step : steps) {
    int result = 0;
    switch (step.kind) {
      case StepKind::kVerify:
        result = VerifyPackageWith(context, actions);
        break;
      case StepKind::kCheckedBeforeDecryption:
        // Its bytes changed only by this process's own decryption after the check.
        UPD_LOG(kModuleUpdate, "package checked before its decryption, %s installs it\n", context->GroupName);
        break;
      case StepKind::kCopyModelFiles:
        actions.CopyModelFiles();
        context->model_files_copied = true;
        break;
      case StepKind::kRemoveOem: {
        UPD_LOG(kModuleUpdate, "rm oem \n");
        const std::string command = std::string("rm -rf ") + kOemFolder;
        result = actions.Shell(command);
        if (result != 0) UPD_LOG(kModuleUpdate, "rm oem : %s failed.\n", command.c_str());
        break;
      }
      case StepKind::kExtractTool: {
        const FileStruct& tool = EntryOrEmpty(*context->table, ProgramIndex() + frame::kUpdateToolIndexFromProgram);
        result = actions.ExtractTool(tool, context->package_path, context->pieces.get());
        break;
      }
      case StepKind::kRelaunch:
        UPD_REPORT(kModuleUpdate, "after encode, szUpdatePara: %s\n", step.text.c_str());
        return actions.Relaunch(RelaunchRequest{step.text, context->GroupName, context->package_path});
      case StepKind::kLanguageSettings:
        actions.ApplyLanguageSettings();
        break;
      case StepKind::kProvideTool:
        result = actions.ProvideTool();
        break;
      case StepKind::kDecrypt:
        result = RunDecrypt(context, actions);
        break;
      case StepKind::kCustomisation:
        result = RunCustomisation(*context, step, actions, &kept);
        break;
      case StepKind::kStopGarbageCollection:
        actions.StopGarbageCollection();
        break;
      case StepKind::kRepairBootEnvironment:
        result = RunRepair(actions);
        break;
      case StepKind::kWrite:
        result = RunWrite(*context, step, actions);
        if (step.keep_going) {
          kept = result;
          result = 0;
        }
        break;
      case StepKind::kProgress:
        actions.Progress(step.value);
        break;
      case StepKind::kShell:
        if (step.before != nullptr) UPD_REPORT_LINE(kModuleUpdate, "%s", step.before);
        actions.Shell(step.text);
        break;
      case StepKind::kFreshFolder:
        // Without it the backup is left out; the restore then finds nothing.
        actions.MakeFreshFolder(step.text);
        break;
    }
    if (result != 0) return result;
  }
  return kept;
}

int VerifyPackageWith(ApplicationContext* context, InstallActions& actions) {
  PackageCheck check;
  check.package_path = context->package_path;
  check.expected_crc = context->expected_crc;
  check.skip_crc = context->request->ForceFlag == 1;
  package::PieceFingerprints pieces;
  check.pieces = &pieces;
  const int result = ReportedCheck(check, actions);
  // A signature refusal is the run's failure at once; a CRC failure is passed on.
  if (result == frame::kResultSignatureFailed) actions.Fail(frame::kResultSignatureFailed);
  if (result != frame::kResultOk) return result;
  context->package_checked = true;
  if (pieces.file_length != 0) context->pieces = std::make_shared<const package::PieceFingerprints>(pieces);
  return 0;
}

int ApplyComponentGroupWith(ApplicationContext* context, InstallActions& actions) {
  context->group_bits = GroupUpdateTypes(context->group_bits, context->request->UpdateType);
  const std::vector<Step> steps = PlanGroupSteps(*context, GroupFactsOf(*context));
  return RunGroupSteps(context, steps, actions);
}

int ApplyPackageWith(ApplicationContext* context, InstallActions& actions) {
  const uint32_t type = context->request->UpdateType;
  if ((type & frame::kTypeFirstPass) != 0) {
    int verified = VerifyPackageWith(context, actions);
    if (verified != 0) return verified;
  }
  const ApplicationPlan plan =
      PlanApplication(type, RelaunchesPackageTool(type, *context->table), EncryptionMarkerSet());
  context->one_relaunch = plan.one_relaunch;
  for (const ComponentGroup& group : plan.groups) {
    context->group_bits = group.bits;
    context->GroupName = group.name;
    int result = ApplyComponentGroupWith(context, actions);
    if (result != 0) {
      UPD_REPORT(kModuleComm, "update %s failed! ulRet=%d\n", group.name, result);
      return result;
    }
  }
  return 0;
}

int RunUpdatePass(frame::UpdateRequest* request, InstallActions& actions) {
  UPD_LOG(kModuleUpdate, "UPDATE_LoadUpdate\n");
  const uint32_t type = request->UpdateType;
  const bool first_pass = (type & frame::kTypeFirstPass) != 0;
  const bool boot_loader = (type & frame::kTypeBootLoader) != 0;
  auto fail = [&actions](int code) {
    actions.Fail(code);
    return code;
  };

  // A check only reads the package: the recorder keeps running and the system is
  // left as it is (no service stop, no copies or mounts, no flash write). A fetched
  // package that finds no room beside the running services fails its transfer.
  const bool check_only = request->CheckFlag == 1;
  if (!check_only) {
    if (frame::IsTftpOrFtp(request->TransType) && !actions.ServicesStopped()) actions.StopServices();

    if ((boot_loader && !first_pass) || (type & frame::kTypeConfig) != 0) {
      UPD_REPORT_LINE(kModuleUpdate, "Nothing to do.");
    } else {
      UPD_REPORT_LINE(kModuleUpdate, "cp lib and tools.");
      if (actions.PrepareEnvironment() != 0) {
        UPD_LOG(kModuleUpdate, "Falied to read LD lib source\n");
        return fail(frame::kResultReadFailed);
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
    return fail(frame::kResultNoMemory);
  }

  char head_text[package::kHeadTextSize] = {};
  unsigned char signed_digest[package::kSignedDigestBufferSize] = {};
  std::string package_path;
  int head = actions.ReadHead(*request, acquisition::PackageHeadBuffers{head_text, compat_list->text, signed_digest},
                              &package_path);
  if (head != 0) {
    UPD_REPORT_LINE(kModuleUpdate, "Failed to get Image head.");
    return fail(head);
  }

  package::FileStructTable table = package::ReadFileStructTable(package_path.c_str());
  if (table.count == 0) {
    UPD_REPORT_LINE(kModuleUpdate, "update failed! please try again!");
    return fail(frame::kResultFailed);
  }

  const bool prompted = boot_loader && !first_pass;
  if (prompted) {
    UPD_REPORT(kModuleUpdate, "warning: it will be a risk to update u-boot!");
    if (actions.ConfirmBootLoader() != 0) {
      UPD_REPORT_SPLIT(kModuleUpdate, "\r\nuser quit updating u-boot.bin!\n", "\r\nuser quit updating u-boot.bin!\n");
      return fail(-1);
    }
  }

  uint32_t expected_crc = 0;
  int valid =
      actions.CheckValidity(*request, std::span<char>(head_text), std::span<char>(compat_list->text), &expected_crc);
  if (valid != 0) {
    UPD_REPORT_LINE(kModuleUpdate, "check update valid failed.");
    return fail(valid);
  }
  compat_list.reset();

  ApplicationContext context;
  context.request = request;
  context.package_path = package_path;
  context.table = &table;
  context.expected_crc = expected_crc;
  context.signed_digest = &signed_digest;
  context.prompted = prompted;

  if (check_only) {
    PackageCheck check;
    check.package_path = package_path;
    check.expected_crc = expected_crc;
    const int checked = ReportedCheck(check, actions);
    if (checked != frame::kResultOk) return fail(checked);
    actions.CompleteCheck();
    return 0;
  }

  if (!actions.ServicesStopped()) actions.StopServices();
  int applied = ApplyPackageWith(&context, actions);
  if (applied != 0) {
    UPD_REPORT(kModuleUpdate, "update failed! please try again!, ulRet=%d\n", applied);
    return fail(applied);
  }
  // The main thread waits for the end of the worker after a finished update, so the
  // record and the clean-up below are not cut off when the process ends.
  actions.Finishing();
  actions.Progress(99);
  if (request->CheckFlag == 0) actions.Progress(100);
  if (frame::IsFullUpdate(type) && !first_pass) actions.WriteRecord(head_text);
  UPD_REPORT_LINE(kModuleUpdate, "done!");
  actions.RemoveDownloadedPackage();
  actions.Finished();
  return 0;
}

}  // namespace pipeline
