#include "rehearsal.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "acquisition/package_head.h"
#include "facts/board_facts.h"
#include "frame/device_profile.h"
#include "frame/log.h"
#include "frame/update_request.h"
#include "frame/update_types.h"
#include "package/integrity.h"
#include "package/package_layout.h"
#include "pipeline/boot_loader_prompt.h"
#include "pipeline/package_application.h"
#include "pipeline/relaunch_staging.h"
#include "pipeline/relocation.h"
#include "platform/services.h"
#include "versions/update_validity.h"
#include "versions/version_context.h"

namespace pkgtool {
namespace {

using frame::kModuleComm;
using frame::kModuleUpdate;

// The package directory of the rehearsed command line; only shown.
constexpr const char* kRehearsedDirectory = "/mnt/usb";

// Result codes of the pipeline steps the rehearsal walks through.
constexpr int kHeadTableUnreadable = -1;
constexpr int kCheckCrcFailed = -9;
constexpr int kCheckSignatureFailed = -12;

// The board's facts for the readers of "/proc": every other process request is
// refused, so that nothing runs on this machine.
class FactProcesses : public platform::ProcessControl {
 public:
  explicit FactProcesses(const BoardFacts& facts) {
    if (facts.board_type) lines_.push_back({facts::kBoardTypeCommand, *facts.board_type + "\n"});
    if (facts.uboot_revision) lines_.push_back({facts::kUbootRevisionCommand, *facts.uboot_revision + "\n"});
  }
  int RunShell(const char*, int* error) override {
    *error = EPERM;
    return -1;
  }
  platform::ArgvOutcome RunArgv(const std::vector<std::string>&,
                                const std::function<void(const platform::ChildEvent&)>&) override {
    platform::ArgvOutcome outcome;
    outcome.kind = platform::ArgvOutcome::Kind::kSpawnFailed;
    outcome.error = EPERM;
    return outcome;
  }
  int SystemCall(const char*) override { return -1; }
  PipeResult ReadFirstLine(const char* command, std::size_t max_chars, std::string* line) override {
    for (const auto& [fact_command, text] : lines_) {
      if (fact_command != command) continue;
      *line = text.substr(0, std::min(max_chars, text.find('\n') + 1));
      return PipeResult::kLine;
    }
    return PipeResult::kOpenFailed;
  }
  int ExecReplace(const char*, char* const[]) override {
    errno = EPERM;
    return -1;
  }
  int Kill(pid_t, int) override {
    errno = EPERM;
    return -1;
  }
  void Sync() override {}

 private:
  std::vector<std::pair<std::string, std::string>> lines_;
};

// No link is read and no file system asked about on this machine.
class RefusedFileSystem : public platform::FileSystem {
 public:
  ssize_t ReadLink(const char*, char*, std::size_t) override {
    errno = EPERM;
    return -1;
  }
  int FileSystemType(const char*, long*) override {
    errno = EPERM;
    return -1;
  }
};

// Standard output of the board's functions, kept in memory while they run.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    memory_ = ::memfd_create("rehearsal-console", MFD_CLOEXEC);
    if (saved_ >= 0 && memory_ >= 0) ::dup2(memory_, STDOUT_FILENO);
  }
  ~ConsoleCapture() {
    Restore();
    if (memory_ >= 0) ::close(memory_);
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::string Text() {
    Restore();
    std::string text;
    if (memory_ < 0) return text;
    char buffer[4096];
    for (off_t at = 0;;) {
      ssize_t got = ::pread(memory_, buffer, sizeof buffer, at);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
      at += got;
    }
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  int memory_ = -1;
};

std::string Joined(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
  return line;
}

// What one process of the update tool knows of its own checks of the package.
struct ProcessChecks {
  bool package_checked = false;        // a check of the package passed in this process
  bool decrypted_after_check = false;  // then this process decrypted it in place
};

class Rehearsal {
 public:
  Rehearsal(std::string package_path, const BoardFacts& facts, Verdict* verdict)
      : package_path_(std::move(package_path)), verdict_(verdict) {
    version_path_ = facts.version_file.value_or("");
    key_path_ = facts.public_key.value_or("");
  }

  // One run of the update tool with these words after "update": its result code
  // (what UpdateMain returns).
  int Run(const std::vector<std::string>& words) {
    std::vector<const char*> argv = {"update"};
    for (const std::string& word : words) argv.push_back(word.c_str());
    frame::UpdateRequest request;
    frame::ExtraWords extra;
    frame::ParseUpdateRequest(static_cast<int>(argv.size()), argv.data(), &request, &extra);
    verdict_->passes.push_back(Joined(words));
    const int result = Pipeline(request);
    if (result != 0) {
      UPD_REPORT(kModuleUpdate, "err:%d!\n", result);
      if (request.CheckFlag == 0) {
        UPD_REPORT_LINE(kModuleUpdate, "Update failed. System reboot soon...");
      } else {
        UPD_REPORT(kModuleUpdate, "load or update failed!err:%d\n", result);
      }
    } else if (request.RebootFlag == 1 && request.CheckFlag == 0) {
      UPD_REPORT(kModuleUpdate, "Update success. System reboot now...");
    }
    return result;
  }

 private:
  bool HasKey() const { return !key_path_.empty(); }

  int Pipeline(const frame::UpdateRequest& request) {
    const uint32_t type = request.UpdateType;
    const bool first_pass = (type & frame::kTypeFirstPass) != 0;
    const bool boot_loader = (type & frame::kTypeBootLoader) != 0;

    char head_text[package::kHeadTextSize] = {};
    char compat_list[package::kCompatListSize] = {};
    unsigned char signed_digest[acquisition::kSignedDigestSize] = {};
    // A board without the key: the head step finds no key file at an empty path.
    int head = acquisition::ReadPackageHead(
        frame::kTransLocal, request.CheckFlag, static_cast<uint16_t>(type), "", "", "", package_path_.c_str(), "",
        acquisition::PackageHeadBuffers{head_text, compat_list, signed_digest}, key_path_.c_str());
    if (head != 0) {
      UPD_REPORT_LINE(kModuleUpdate, "Failed to get Image head.");
      return head;
    }
    package::FileStructTable table = package::ReadFileStructTable(package_path_.c_str());
    if (table.count == 0) {
      UPD_REPORT_LINE(kModuleUpdate, "update failed! please try again!");
      return kHeadTableUnreadable;
    }
    prompt_ = boot_loader && !first_pass;
    if (prompt_) {
      UPD_REPORT(kModuleUpdate, "warning: it will be a risk to update u-boot!");
      // The person at the terminal is taken to answer "y"; the answer ends the line.
      pipeline::ShowBootLoaderQuestion();
      std::fputs("\n", stdout);
    }

    uint32_t expected_crc = 0;
    versions::VersionFilePaths paths{version_path_.c_str(), version_path_.c_str()};
    int valid = versions::CheckUpdateValid(request.ForceFlag, request.CheckFlag, type, std::span<char>(head_text),
                                           std::span<char>(compat_list), &expected_crc, paths);
    if (valid != 0) {
      UPD_REPORT_LINE(kModuleUpdate, "check update valid failed.");
      return valid;
    }
    if (decrypted_) {
      // The package was decrypted in place by an earlier pass: its marker is gone.
      versions::VersionContext& context = versions::TheVersionContext();
      std::memset(context.EncryptionMarker, 0, sizeof context.EncryptionMarker);
    }
    versions::NeedModelCopy();

    if (request.CheckFlag == 1) {
      if (decrypted_) {
        UPD_REPORT_LINE(kModuleUpdate, "update check crc failed.");
        return kCheckCrcFailed;
      }
      // One read of the package serves both checks, as on the board.
      const package::PackageScan scan(package_path_.c_str(), true, HasKey());
      if (scan.CheckCrc(expected_crc) != 0) {
        UPD_REPORT_LINE(kModuleUpdate, "update check crc failed.");
        return kCheckCrcFailed;
      }
      if (HasKey() && scan.CheckDigSig(signed_digest) != 0) {
        UPD_REPORT_LINE(kModuleUpdate, "update check digital signature failed.");
        return kCheckSignatureFailed;
      }
      return 0;
    }

    int applied = Apply(request, table, expected_crc, signed_digest);
    if (applied != 0) {
      UPD_REPORT(kModuleUpdate, "update failed! please try again!, ulRet=%d\n", applied);
      return applied;
    }
    UPD_REPORT_LINE(kModuleUpdate, "done!");
    return 0;
  }

  int Verify(const frame::UpdateRequest& request, uint32_t expected_crc, bool read_signature,
             unsigned char (&signed_digest)[pipeline::kSignedDigestBytes]) {
    if (decrypted_) {
      // Decrypted in place: neither the CRC nor the digest of the head match any more.
      if (request.ForceFlag != 1) {
        UPD_REPORT_LINE(kModuleUpdate, "update check crc failed.");
        return pipeline::kApplyCrcFailed;
      }
      if (HasKey()) {
        UPD_REPORT_LINE(kModuleUpdate, "update check digital signature failed.");
        return pipeline::kApplySignatureFailed;
      }
      return 0;
    }
    return pipeline::CheckPackageForApplication(package_path_, expected_crc, request.ForceFlag == 1,
                                                HasKey() ? key_path_.c_str() : nullptr, read_signature, signed_digest);
  }

  int Apply(const frame::UpdateRequest& request, const package::FileStructTable& table, uint32_t expected_crc,
            unsigned char (&signed_digest)[pipeline::kSignedDigestBytes]) {
    const bool first_pass = (request.UpdateType & frame::kTypeFirstPass) != 0;
    ProcessChecks checks;
    if (first_pass) {
      int verified = Verify(request, expected_crc, true, signed_digest);
      if (verified != 0) return verified;
      checks.package_checked = true;
    }
    const pipeline::ApplicationPlan plan =
        pipeline::PlanApplication(request.UpdateType, pipeline::RelaunchesPackageTool(request.UpdateType, table),
                                  pipeline::EncryptionMarkerSet());
    for (const pipeline::ComponentGroup& group : plan.groups) {
      const uint32_t bits = pipeline::GroupUpdateTypes(group.bits, request.UpdateType);
      int result =
          GroupSteps(request, table, bits, group.name, plan.one_relaunch, &checks, expected_crc, signed_digest);
      if (result != 0) {
        UPD_REPORT(kModuleComm, "update %s failed! ulRet=%d\n", group.name, result);
        return result;
      }
    }
    return 0;
  }

  const package::FileStruct& EntryOrEmpty(const package::FileStructTable& table, int index) const {
    static const package::FileStruct kAbsent{};
    const package::FileStruct* entry = table.At(index);
    return entry != nullptr ? *entry : kAbsent;
  }

  int GroupSteps(const frame::UpdateRequest& request, const package::FileStructTable& table, uint32_t bits,
                 const char* group_name, bool one_relaunch, ProcessChecks* checks, uint32_t expected_crc,
                 unsigned char (&signed_digest)[pipeline::kSignedDigestBytes]) {
    if (pipeline::GroupCheckOf(bits, checks->decrypted_after_check) == pipeline::GroupCheck::kVerify) {
      int verified = Verify(request, expected_crc, false, signed_digest);
      if (verified != 0) return verified;
      checks->package_checked = true;
    }
    if (pipeline::RelaunchesPackageTool(bits, table)) {
      // The package's own update tool installs the group in a second pass.
      const std::string words = pipeline::RelaunchWords(bits & ~frame::kTypeFirstPass, one_relaunch, request.ForceFlag);
      UPD_REPORT(kModuleUpdate, "after encode, szUpdatePara: %s\n", words.c_str());
      std::vector<std::string> child = {"-local", std::string(kRehearsedDirectory) + "/"};
      for (const std::string& word : pipeline::SplitWords(words)) child.push_back(word);
      child.push_back("-loop");
      const int child_result = Run(child);
      // The first pass sees the relaunched tool's exit status.
      return child_result == 0 ? 0 : static_cast<int>(static_cast<unsigned>(child_result) & 0xffU);
    }

    versions::VersionContext& context = versions::TheVersionContext();
    if (pipeline::EncryptionMarkerSet()) {
      decrypting_ = true;
      decrypted_ = true;
      checks->decrypted_after_check = checks->package_checked;
      std::memset(context.KeyFactorText, 0, sizeof context.KeyFactorText);
      std::memset(context.EncryptionMarker, 0, sizeof context.EncryptionMarker);
    }

    if (bits & frame::kTypeKernel) {
      UPD_REPORT_LINE(kModuleUpdate, "update uImage......");
      Write(table, "kernel", group_name, frame::kSlotKernel, frame::kRowKernel, false, 0);
    }
    if ((bits & frame::kTypeBootLoader) == 0) {
      std::string revision;
      const int rule =
          pipeline::ForcingBootLoaderRule(context.LocalInnerVersion, context.ImagePubVersion, ReadRevision, &revision);
      if (rule != 0) {
        UPD_REPORT(kModuleUpdate, "Local need to force update uboot version: %s\n", revision.c_str());
        UPD_REPORT_LINE(kModuleUpdate, "loading u-boot.bin....");
        Write(table, "boot loader", group_name, frame::kSlotBootLoader, frame::kRowBootLoader, false, rule);
      }
    }
    if (bits & frame::kTypeProgram) {
      UPD_REPORT_LINE(kModuleUpdate, "update program......");
      Write(table, "program", group_name, frame::kSlotProgram, frame::kRowProgram, false, 0);
    }
    if (bits & frame::kTypeBootLoader) {
      UPD_REPORT_LINE(kModuleUpdate, "loading u-boot.bin....");
      Write(table, "boot loader", group_name, frame::kSlotBootLoader, frame::kRowBootLoader, prompt_, 0);
    }
    if (bits & frame::kTypeConfig) {
      UPD_REPORT_LINE(kModuleUpdate, "bakup localtime files ");
      UPD_REPORT_LINE(kModuleUpdate, "loading config....");
      Write(table, "configuration", group_name, frame::kSlotConfig, frame::kRowConfig, false, 0);
      UPD_REPORT_LINE(kModuleUpdate, "recover localtime files ");
    }
    return 0;
  }

  static std::string ReadRevision() {
    char revision[facts::kBoardFactSize] = {};
    facts::ReadUbootRevision(revision);
    return revision;
  }

  void Write(const package::FileStructTable& table, const char* component, const char* group_name, int slot, int row,
             bool prompt, int rule) {
    const frame::DeviceProfile& profile = frame::CurrentProfile();
    const int index = profile.slot(slot).package_index;
    const package::FileStruct& entry = EntryOrEmpty(table, index);
    pipeline::ReportEntryRead(entry);
    PlannedWrite write;
    write.component = component;
    write.group = group_name;
    write.entry_name = std::string(package::EntryNameOf(entry));
    write.entry_index = index;
    write.device = profile.slot(slot).device != nullptr ? profile.slot(slot).device : "";
    write.partition = profile.row(row).name;
    write.partition_size = profile.row(row).size;
    write.file_offset = entry.FileOffset;
    write.length = entry.FileLength;
    write.flash_offset = entry.FlashOffset;
    write.prompt = prompt;
    write.forcing_rule = rule;
    write.after_decryption = decrypting_;
    verdict_->writes.push_back(write);
  }

  std::string package_path_;
  Verdict* verdict_;
  std::string version_path_;
  std::string key_path_;
  bool prompt_ = false;
  bool decrypting_ = false;  // this rehearsal decrypts the package before its writes
  bool decrypted_ = false;   // the package file no longer holds the bytes its head describes
};

const std::vector<std::string>& RehearsedWords() {
  static const std::vector<std::string> kWords = {
      "uImage",  "program",     "program.img", "u-boot",      "u-boot.bin",   "uboot",    "config",       "config.img",
      "activex", "activex.img", "slaveuboot",  "slavekernel", "slaveprogram", "tvconfig", "tvconfig.img", "all",
      "-check",  "-c",          "-force",      "-f",          "-wait",        "-w"};
  return kWords;
}

}  // namespace

bool CheckUpdateWords(const std::vector<std::string>& words, std::string* error) {
  for (const std::string& word : words) {
    bool known = false;
    for (const std::string& allowed : RehearsedWords()) known = known || word == allowed;
    if (!known) {
      *error = "\"" + word + "\" is not an update word this check rehearses (component words, -check, -force, -wait)";
      return false;
    }
  }
  return true;
}

bool RehearseUpdate(const std::string& package_path, const BoardFacts& facts, const std::vector<std::string>& words,
                    Verdict* verdict, std::string* error) {
  *verdict = Verdict{};
  if (!CheckUpdateWords(words, error)) return false;
  if (frame::SelectDeviceProfile(facts.profile_id, facts.layout_id) != 0) {
    *error = "unknown device profile " + std::to_string(facts.profile_id) + " or flash layout " +
             std::to_string(facts.layout_id);
    return false;
  }
  versions::TheVersionContext() = versions::VersionContext{};
  package::KeptSubImageCount() = 0;

  std::vector<std::string> command = {"-local", kRehearsedDirectory};
  const std::vector<std::string> requested = words.empty() ? std::vector<std::string>{"all"} : words;
  command.insert(command.end(), requested.begin(), requested.end());
  FactProcesses processes(facts);
  RefusedFileSystem files;
  int result = 0;
  std::string console;
  {
    platform::ScopedProcesses scoped(&processes);
    platform::ScopedFileSystem scoped_files(&files);
    ConsoleCapture capture;
    Rehearsal rehearsal(package_path, facts, verdict);
    result = rehearsal.Run(command);
    console = capture.Text();
  }
  for (std::size_t at = 0; at < console.size();) {
    std::size_t end = console.find('\n', at);
    if (end == std::string::npos) end = console.size();
    // A console line may end "\r\n" (the boot loader question's lines).
    std::size_t stop = end;
    if (stop > at && console[stop - 1] == '\r') --stop;
    if (stop > at) verdict->messages.push_back(console.substr(at, stop - at));
    at = end + 1;
  }
  for (const std::string& word : command) verdict->check_only = verdict->check_only || word == "-check" || word == "-c";
  verdict->code = result;
  verdict->exit_status = static_cast<int>(static_cast<unsigned>(result) & 0xffU);
  return true;
}

std::string ExitStatusMeaning(int exit_status, bool check_only) {
  struct Meaning {
    int status;
    const char* text;
  };
  static constexpr Meaning kMeanings[] = {
      {249, "refused: the package is not newer than the board's version, or the version file cannot be read"},
      {248, "refused: the board type is not in the package's compatible boards"},
      {243, "refused: the board's and the package's inner versions are a refused pair"},
      {247, "refused: the package CRC differs from the head's"},
      {244, "refused: the signature is missing, cannot be recovered with the board's key, or differs"},
      {255, "failed: the head, table or signature could not be read, or a step failed"},
      {246, "failed: the update stalled"},
  };
  if (exit_status == 0) return check_only ? "accepted: the check passed" : "accepted: the update was installed";
  for (const Meaning& meaning : kMeanings) {
    if (meaning.status == exit_status) return meaning.text;
  }
  return "failed with status " + std::to_string(exit_status);
}

}  // namespace pkgtool
