#include "pipeline/package_application.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "acquisition/package_head.h"
#include "customisation/custom_loader.h"
#include "customisation/language_settings.h"
#include "facts/board_facts.h"
#include "flash/flash_writer.h"
#include "frame/device_profile.h"
#include "frame/log.h"
#include "frame/progress_files.h"
#include "frame/run_state.h"
#include "frame/shell_quote.h"
#include "frame/shell_runner.h"
#include "frame/update_types.h"
#include "package/decryption.h"
#include "package/extraction.h"
#include "package/integrity.h"
#include "package/verified_range.h"
#include "pipeline/relaunch_staging.h"
#include "pipeline/relocation.h"
#include "platform/file.h"
#include "versions/version_context.h"

namespace pipeline {
namespace {

using frame::kModuleComm;
using frame::kModuleUpdate;

constexpr const char* kOemFolder = "/tmp/oem";
constexpr const char* kCustomArchive = "/tmp/custom.zip";
constexpr const char* kEncryptedMarker = "ECI";  // the head's marker of an encrypted package

struct GroupName {
  uint32_t bit;
  const char* name;
};

constexpr GroupName kGroupNames[] = {
    {0x1, "uImage.bin"},       {0x2, "Program.bin"},       {0x4, "Uboot.bin"},          {0x8, "Config.bin"},
    {0x10, "Bootlog.bin"},     {0x20, "Activex.bin"},      {0x40, "Update.bin"},        {0x80, "Oem.bin"},
    {0x100, "SlaveUboot.bin"}, {0x200, "SlaveKernel.bin"}, {0x400, "SlaveProgram.bin"}, {0x800, "TvConfig.bin"},
};

// A boot loader rule: local inner versions it covers, the image public version
// test, and the revision threshold below which the write is forced.
struct BootLoaderRule {
  const char* locals[4];
  const char* pub_major;       // P[3..4]
  const char* pub_minor;       // P[6..7] when P[3..4] equals pub_major; null: "not below pub_major" alone
  const char* revision_below;  // R[2..3]
};

constexpr BootLoaderRule kBootLoaderRules[] = {
    {{"TKSLV300R004B02", "TKSLV300R004B03", "TKSLV300R007B09", "TKSLV300R007B10"}, "18", "76", "07"},
    {{"TKSLV300R006B13", "MKSLV300R006B15", "MKSLV300R006B19", "RKSLV300R006B02"}, "42", "27", "12"},
    {{"TKSLV300R001B15", "TKSLV300R001B16", nullptr, nullptr}, "42", nullptr, "08"},
    {{"MKSLV500R006B01", "MKSLV500R006B02", "MKSLV500R006B03", nullptr}, "39", "10", "02"},
};

// The revision's characters 2-3 are compared: a shorter text forces nothing.
constexpr std::size_t kRevisionMinLength = 4;

// Two characters of a text from position `at`; positions past the end are absent.
std::string Pair(const char* text, std::size_t at) {
  std::size_t length = std::strlen(text);
  if (at >= length) return "";
  return std::string(text + at, std::min<std::size_t>(2, length - at));
}

bool RuleHolds(const BootLoaderRule& rule, const char* local_inner, const char* image_pub,
               const std::function<std::string()>& read_revision, std::string* revision) {
  bool covered = false;
  for (const char* local : rule.locals) {
    if (local != nullptr && std::strncmp(local_inner, local, 15) == 0) covered = true;
  }
  if (!covered) return false;
  const std::string major = Pair(image_pub, 3);
  const std::string minor = Pair(image_pub, 6);
  bool image_passes = rule.pub_minor == nullptr
                          ? major >= rule.pub_major
                          : major > rule.pub_major || (major == rule.pub_major && minor >= rule.pub_minor);
  if (!image_passes) return false;
  *revision = read_revision();
  // A revision too short to hold positions 2-3 (a blank first line) says nothing
  // about the boot loader; its empty or cut pair would compare below every
  // threshold and rewrite the boot loader for no reason.
  if (revision->size() < kRevisionMinLength) return false;
  return Pair(revision->c_str(), 2) < rule.revision_below;
}

std::string BoardUbootRevision() {
  char buffer[facts::kBoardFactSize] = {};
  facts::ReadUbootRevision(buffer);
  return buffer;
}

bool ForcedBootLoaderWrite(std::string* revision) {
  const versions::VersionContext& context = versions::TheVersionContext();
  return ForcingBootLoaderRule(context.LocalInnerVersion, context.ImagePubVersion, BoardUbootRevision, revision) != 0;
}

bool PublicKeyExists() {
  return ::access(acquisition::kPublicKeyPath, F_OK) == 0;
}

const package::FileStruct& EntryOrEmpty(const ApplicationContext& context, int index) {
  static const package::FileStruct kAbsent{};
  const package::FileStruct* entry = context.table->At(index);
  return entry != nullptr ? *entry : kAbsent;
}

// One component write through the flash writer.
int WriteComponent(const ApplicationContext& context, int slot, int row) {
  const frame::DeviceProfile& profile = frame::CurrentProfile();
  const package::FileStruct& entry = EntryOrEmpty(context, profile.slot(slot).package_index);
  ReportEntryRead(entry);
  // Read back against the bytes this process checked; without a check, against
  // the package as it is.
  std::unique_ptr<package::VerifiedRange> checked;
  if (context.pieces != nullptr) {
    checked = std::make_unique<package::VerifiedRange>(*context.pieces, context.package_path, entry.FileOffset,
                                                       entry.FileLength);
  }
  return flash::WriteFlashImage(profile.slot(slot).device, context.package_path.c_str(),
                                static_cast<int32_t>(profile.row(row).size & 0xffffffffU), profile.storage_kind,
                                entry.FileOffset, entry.FileLength, entry.FlashOffset, checked.get());
}

int MakeToolRunnable() {
  if (::access(pipeline::kPackageTool, R_OK | X_OK) == 0) return 0;
  std::string command;
  if (::access("/tmp/update", R_OK | X_OK) == 0) {
    command = std::string("ln -s /tmp/update ") + pipeline::kPackageTool;
  } else {
    std::string self;
    if (!pipeline::ReadSelfPath(&self)) return -1;
    command = "cp  -f " + frame::ShellQuote(self) + " " + pipeline::kPackageTool;
  }
  int result = frame::RunShellCommand(command);
  if (result != 0) UPD_REPORT(kModuleUpdate, "exec cmd %s failed\n", command.c_str());
  return result;
}

void StopFlashGarbageCollection() {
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

int ApplyGroupSteps(ApplicationContext* context, PackageLink* link) {
  const uint32_t group = context->group_bits;
  const frame::DeviceProfile& profile = frame::CurrentProfile();
  const int program_index = profile.slot(frame::kSlotProgram).package_index;

  switch (GroupCheckOf(group, context->decrypted_after_check)) {
    case GroupCheck::kNone:
      break;
    case GroupCheck::kCheckedBeforeDecryption:
      // Its bytes changed only by this process's own decryption after the check.
      UPD_LOG(kModuleUpdate, "package checked before its decryption, %s installs it\n", context->GroupName);
      break;
    case GroupCheck::kVerify: {
      int verified = VerifyPackage(context);
      if (verified != 0) return verified;
      break;
    }
  }

  UPD_LOG(kModuleUpdate, "rm oem \n");
  std::string remove_oem = std::string("rm -rf ") + kOemFolder;
  int removed = frame::RunShellCommand(remove_oem);
  if (removed != 0) {
    UPD_LOG(kModuleUpdate, "rm oem : %s failed.\n", remove_oem.c_str());
    return removed;
  }

  if (RelaunchesPackageTool(group, *context->table)) return StageRelaunch(context, link);

  customisation::ApplyLanguageSettings();

  int runnable = MakeToolRunnable();
  if (runnable != 0) return runnable;

  versions::VersionContext& versions_context = versions::TheVersionContext();
  if (EncryptionMarkerSet()) {
    if (package::DecryptPackage(context->package_path.c_str(), package::KeptSubImageCount(),
                                context->table->entries.get(), versions_context.KeyFactorText) != 0) {
      UPD_REPORT_LINE(kModuleUpdate, "Bin decrypte failed.");
      frame::FailRun(-1);
      return -1;
    }
    if (package::ClearEncryptionMarker(context->package_path.c_str()) != 0) {
      UPD_REPORT_LINE(kModuleUpdate, "Bin encrypte flag del failed.");
      frame::FailRun(-1);
      return -1;
    }
    package::KeptSubImageCount() = 0;
    context->decrypted_after_check = context->package_checked;
    if (context->pieces != nullptr) {
      // The decryption rewrote the checked bytes in place: the writes are read
      // back against the package as this process's decryption left it.
      const package::PackageScan decrypted(context->package_path.c_str(), true, false);
      context->pieces = decrypted.Pieces().file_length != 0
                            ? std::make_shared<const package::PieceFingerprints>(decrypted.Pieces())
                            : nullptr;
    }
    std::memset(versions_context.KeyFactorText, 0, sizeof versions_context.KeyFactorText);
    std::memset(versions_context.EncryptionMarker, 0, sizeof versions_context.EncryptionMarker);
  }

  int result = 0;
  const package::FileStruct& custom = EntryOrEmpty(*context, program_index + frame::kCustomArchiveIndexFromProgram);
  UPD_LOG(kModuleUpdate, "customization length: %d.\n", static_cast<int>(custom.FileLength));
  if (custom.FileLength != 0 && (group & frame::kTypeBootLoader) == 0) {
    UPD_LOG(kModuleUpdate, "update custom file.\n");
    int copied =
        package::CopyFileRange(context->package_path.c_str(), custom.FileOffset, custom.FileLength, kCustomArchive);
    if (copied != 0) {
      UPD_LOG(kModuleUpdate, "update unpack custom file failed.\n");
      return copied;
    }
    UPD_LOG(kModuleUpdate, "update UPDATE_LoadCustom.\n");
    result = customisation::UPDATE_LoadCustom(kCustomArchive);
    if (result != 0) UPD_LOG(kModuleUpdate, "load custom failed.\n");
  }

  if ((group & 0x3f) != 0) StopFlashGarbageCollection();

  if (group & frame::kTypeKernel) {
    UPD_REPORT_LINE(kModuleUpdate, "update uImage......");
    int written = WriteComponent(*context, frame::kSlotKernel, frame::kRowKernel);
    if (written != 0) {
      UPD_LOG(kModuleUpdate, "update uImage failed.\n");
      return written;
    }
  }

  if ((group & frame::kTypeBootLoader) == 0) {
    std::string revision;
    if (ForcedBootLoaderWrite(&revision)) {
      UPD_REPORT(kModuleUpdate, "Local need to force update uboot version: %s\n", revision.c_str());
      UPD_REPORT_LINE(kModuleUpdate, "loading u-boot.bin....");
      int written = WriteComponent(*context, frame::kSlotBootLoader, frame::kRowBootLoader);
      if (written != 0) {
        UPD_LOG(kModuleUpdate, "update uboot failed.\n");
        return written;
      }
    }
  }

  frame::ReportProgress(60);

  if (group & frame::kTypeProgram) {
    UPD_REPORT_LINE(kModuleUpdate, "update program......");
    int written = WriteComponent(*context, frame::kSlotProgram, frame::kRowProgram);
    if (written != 0) {
      UPD_LOG(kModuleUpdate, "update program failed.\n");
      return written;
    }
  }

  frame::ReportProgress(65);
  frame::ReportProgress(70);
  frame::ReportProgress(80);

  if (group & frame::kTypeBootLoader) {
    UPD_REPORT_LINE(kModuleUpdate, "loading u-boot.bin....");
    int written = WriteComponent(*context, frame::kSlotBootLoader, frame::kRowBootLoader);
    if (written != 0) {
      UPD_LOG(kModuleUpdate, "update uboot failed.\n");
      return written;
    }
  }

  frame::ReportProgress(85);

  if ((group & frame::kTypeConfig) == 0) return result;

  UPD_REPORT_LINE(kModuleUpdate, "bakup localtime files ");
  frame::RunShellCommand("cp -arf /var/runtime/cfg/.localtime_factory /tmp");
  UPD_REPORT_LINE(kModuleUpdate, "loading config....");
  int written = WriteComponent(*context, frame::kSlotConfig, frame::kRowConfig);
  UPD_REPORT_LINE(kModuleUpdate, "recover localtime files ");
  frame::RunShellCommand("mkdir -p /var/runtime/cfg");
  frame::RunShellCommand("cp -arf /tmp/.localtime_factory /var/runtime/cfg");
  return written;
}

}  // namespace

const char* GroupNameOf(uint32_t bit) {
  if (bit == frame::kTypeAll) return "All.bin";
  for (const GroupName& entry : kGroupNames) {
    if (entry.bit == bit) return entry.name;
  }
  return "";
}

int ForcingBootLoaderRule(const char* local_inner, const char* image_pub,
                          const std::function<std::string()>& read_revision, std::string* revision) {
  int number = 1;
  for (const BootLoaderRule& rule : kBootLoaderRules) {
    if (RuleHolds(rule, local_inner, image_pub, read_revision, revision)) return number;
    ++number;
  }
  return 0;
}

std::vector<ComponentGroup> PlanComponentGroups(uint32_t update_type) {
  std::vector<ComponentGroup> groups;
  uint32_t types = update_type;
  if (frame::IsFullUpdate(types)) {
    groups.push_back({frame::kTypeAll, GroupNameOf(frame::kTypeAll)});
    types &=
        ~(frame::kTypeKernel | frame::kTypeProgram | frame::kTypeActivex | frame::kTypeFirstPass | frame::kTypeOem);
  } else {
    types &= ~frame::kTypeFirstPass;
  }
  for (uint32_t i = 0; i <= 10; ++i) {
    const uint32_t bit = 1U << i;
    if ((types & bit) != 0) groups.push_back({bit, GroupNameOf(bit)});
  }
  return groups;
}

int CheckPackageForApplication(const std::string& package_path, uint32_t expected_crc, bool skip_crc,
                               const char* key_path, bool read_signature,
                               unsigned char (&signed_digest)[kSignedDigestBytes], package::PieceFingerprints* pieces) {
  if (skip_crc && key_path == nullptr) return 0;
  // One read of the package serves both checks.
  const package::PackageScan scan(package_path.c_str(), !skip_crc, key_path != nullptr);
  if (!skip_crc && scan.CheckCrc(expected_crc) != 0) {
    UPD_REPORT_LINE(kModuleUpdate, "update check crc failed.");
    return kApplyCrcFailed;
  }
  if (key_path != nullptr) {
    bool ok = true;
    if (read_signature) {
      const unsigned char* block = scan.SignatureBlock();
      ok = block != nullptr && package::DecryptDigSig(block, signed_digest, key_path) == 0;
    }
    ok = ok && scan.CheckDigSig(signed_digest) == 0;
    if (!ok) {
      UPD_REPORT_LINE(kModuleUpdate, "update check digital signature failed.");
      return kApplySignatureFailed;
    }
    UPD_LOG(kModuleUpdate, "Count sha256 over!\n");
  }
  if (pieces != nullptr) *pieces = scan.Pieces();
  return 0;
}

int VerifyPackage(ApplicationContext* context) {
  // The head step of a first pass does not read the signature: it is read here.
  package::PieceFingerprints pieces;
  const int result = CheckPackageForApplication(
      context->package_path, context->expected_crc, context->request->ForceFlag == 1,
      PublicKeyExists() ? acquisition::kPublicKeyPath : nullptr,
      (context->request->UpdateType & frame::kTypeFirstPass) != 0, *context->signed_digest, &pieces);
  if (result != 0) frame::RemoveProgressFiles();
  if (result == kApplySignatureFailed) frame::FailRun(kApplySignatureFailed);
  if (result == 0) {
    context->package_checked = true;
    if (pieces.file_length != 0) context->pieces = std::make_shared<const package::PieceFingerprints>(pieces);
  }
  return result;
}

uint32_t GroupUpdateTypes(uint32_t group_bits, uint32_t request_type) {
  uint32_t types =
      group_bits == frame::kTypeAll ? frame::CurrentProfile().supported_types & frame::kTypeAll : group_bits;
  if ((request_type & frame::kTypeFirstPass) != 0) types |= frame::kTypeFirstPass;
  return types;
}

bool RelaunchesPackageTool(uint32_t types, const package::FileStructTable& table) {
  if ((types & frame::kTypeFirstPass) == 0) return false;
  const package::FileStruct* tool =
      table.At(frame::CurrentProfile().slot(frame::kSlotProgram).package_index + frame::kUpdateToolIndexFromProgram);
  return tool != nullptr && tool->FileLength != 0;
}

bool EncryptionMarkerSet() {
  return std::strcmp(versions::TheVersionContext().EncryptionMarker, kEncryptedMarker) == 0;
}

GroupCheck GroupCheckOf(uint32_t group_types, bool decrypted_after_check) {
  if ((group_types & frame::kTypeFirstPass) != 0) return GroupCheck::kNone;
  if ((group_types & (frame::kTypeKernel | frame::kTypeProgram)) == 0) return GroupCheck::kNone;
  return decrypted_after_check ? GroupCheck::kCheckedBeforeDecryption : GroupCheck::kVerify;
}

void ReportEntryRead(const package::FileStruct& entry) {
  const std::string_view name = package::EntryNameOf(entry);
  UPD_REPORT(kModuleUpdate, "read FileName:%.*s, FileLength:%d, FileOffset: %d, FlashOffset:%d\n",
             static_cast<int>(name.size()), name.data(), static_cast<int>(entry.FileLength),
             static_cast<int>(entry.FileOffset), static_cast<int>(entry.FlashOffset));
}

int ApplyComponentGroup(ApplicationContext* context) {
  context->group_bits = GroupUpdateTypes(context->group_bits, context->request->UpdateType);
  PackageLink link;
  int result = ApplyGroupSteps(context, &link);
  if (link.made == 1) RestorePackageName(link);
  return result;
}

std::vector<ComponentGroup> PlanRelaunches(const std::vector<ComponentGroup>& groups, bool encrypted) {
  if (!encrypted || groups.size() < 2) return groups;
  ComponentGroup together{0, groups.front().name};
  for (const ComponentGroup& group : groups) {
    // The full group stands for this board's components of "all".
    together.bits |=
        group.bits == frame::kTypeAll ? frame::CurrentProfile().supported_types & frame::kTypeAll : group.bits;
  }
  return {together};
}

ApplicationPlan PlanApplication(uint32_t update_type, bool relaunches, bool encrypted) {
  ApplicationPlan plan;
  plan.groups = PlanComponentGroups(update_type);
  // Only a first pass that relaunches the package's tool stages the groups
  // together; one that installs the package itself runs every group in turn.
  if (relaunches) {
    std::vector<ComponentGroup> staged = PlanRelaunches(plan.groups, encrypted);
    plan.one_relaunch = staged.size() < plan.groups.size();
    plan.groups = std::move(staged);
  }
  return plan;
}

int ApplyPackage(ApplicationContext* context) {
  const bool first_pass = (context->request->UpdateType & frame::kTypeFirstPass) != 0;
  if (first_pass) {
    int verified = VerifyPackage(context);
    if (verified != 0) return verified;
  }
  const ApplicationPlan plan =
      PlanApplication(context->request->UpdateType,
                      RelaunchesPackageTool(context->request->UpdateType, *context->table), EncryptionMarkerSet());
  context->one_relaunch = plan.one_relaunch;
  for (const ComponentGroup& group : plan.groups) {
    context->group_bits = group.bits;
    context->GroupName = group.name;
    int result = ApplyComponentGroup(context);
    if (result != 0) {
      UPD_REPORT(kModuleComm, "update %s failed! ulRet=%d\n", group.name, result);
      return result;
    }
  }
  return 0;
}

}  // namespace pipeline
