#include "rehearsal.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "acquisition/package_head.h"
#include "entry/update_main.h"
#include "facts/board_facts.h"
#include "flash/flash_writer.h"
#include "flash/write_plan.h"
#include "frame/device_profile.h"
#include "frame/log.h"
#include "frame/result_code.h"
#include "frame/update_request.h"
#include "frame/update_types.h"
#include "package/integrity.h"
#include "package/package_layout.h"
#include "package/signature.h"
#include "pipeline/boot_loader_prompt.h"
#include "pipeline/install_plan.h"
#include "pipeline/package_application.h"
#include "pipeline/relaunch_staging.h"
#include "pipeline/relocation.h"
#include "platform/services.h"
#include "versions/update_validity.h"
#include "versions/version_context.h"

namespace pkgtool {
namespace {

// The package directory of the rehearsed command line; only shown.
constexpr const char* kRehearsedDirectory = "/mnt/usb";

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
  // The flush comes first so that text the caller has already buffered still goes to the real
  // output and not into the capture.
  ConsoleCapture() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    memory_ = ::memfd_create("rehearsal-console", MFD_CLOEXEC);
    // If either descriptor is missing, output is not redirected: the messages appear on the real
    // standard output.
    if (saved_ >= 0 && memory_ >= 0) ::dup2(memory_, STDOUT_FILENO);
  }
  // Restoring here covers a scope left without a call to Text; otherwise standard output would
  // keep pointing at the memory file.
  ~ConsoleCapture() {
    Restore();
    if (memory_ >= 0) ::close(memory_);
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Ends the capture as well as returning it: Restore flushes the last buffered text into the
  // memory file, and output printed after this call is no longer captured.
  std::string Text() {
    Restore();
    std::string text;
    if (memory_ < 0) return text;
    char buffer[4096];
    for (off_t at = 0;;) {
      // Reads at an explicit offset, because the writes through standard output have moved the
      // shared file position to the end.
      ssize_t got = ::pread(memory_, buffer, sizeof buffer, at);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
      at += got;
    }
    return text;
  }

 private:
  // The flush must come before dup2, or text still buffered would be printed on the real output
  // and be absent from the capture. Setting saved_ to -1 makes a second call, from the destructor
  // after Text, do nothing.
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

const char* ActionName(flash::WriteAction action) {
  switch (action) {
    case flash::WriteAction::kNothing:
      return "nothing written";
    case flash::WriteAction::kRefused:
      return "refused";
    case flash::WriteAction::kClearRuntime:
      return "runtime cleared";
    case flash::WriteAction::kEraseOnly:
      return "erased";
    case flash::WriteAction::kWrite:
      break;
  }
  return "write";
}

const char* ReadBackName(flash::ReadBack read_back) {
  switch (read_back) {
    case flash::ReadBack::kNone:
      return "none";
    case flash::ReadBack::kSkippingBadBlocks:
      return "read back, skipping bad blocks";
    case flash::ReadBack::kStraight:
      return "read back";
    case flash::ReadBack::kOutsideThisSystem:
      break;
  }
  return "not read back: the writer lays the bytes out its own way";
}

std::string Joined(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
  return line;
}

// The recording executor: the board's pass and group steps run with every action
// noted instead of carried out. What the actions would change on the board and
// what later steps see of it (the package decrypted in place, the services
// stopped) is followed here.
class Rehearsal : public pipeline::InstallActions {
 public:
  Rehearsal(std::string package_path, const BoardFacts& facts, Verdict* verdict)
      : package_path_(std::move(package_path)), verdict_(verdict) {
    // A missing version file or key becomes an empty path, and the empty key path is what HasKey
    // tests.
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
    // Each pass is a process of its own: its run state starts afresh.
    services_stopped_ = false;
    const int result = pipeline::RunUpdatePass(&request, *this);
    // The end of the run as the update tool's main thread reports it.
    if (result != 0) {
      entry::ReportRunError(result);
      entry::ReportRunFailure(result, request.CheckFlag);
    } else if (request.RebootFlag == 1 && request.CheckFlag == 0) {
      entry::ReportRebootingSuccess();
    }
    return result;
  }

  void Fail(int) override {}
  void Progress(int) override {}
  void CompleteCheck() override {}
  void RemoveProgressFiles() override {}

  bool ServicesStopped() override { return services_stopped_; }
  void StopServices() override { services_stopped_ = true; }
  int PrepareEnvironment() override { return 0; }
  void CopyModelFiles() override {}

  int ReadHead(const frame::UpdateRequest& request, const acquisition::PackageHeadBuffers& buffers,
               std::string* package_path) override {
    *package_path = package_path_;
    // A board without the key: the head step finds no key file at an empty path.
    return acquisition::ReadPackageHead(frame::kTransLocal, request.CheckFlag,
                                        static_cast<uint16_t>(request.UpdateType), "", "", "", package_path_.c_str(),
                                        "", buffers, key_path_.c_str());
  }
  int ConfirmBootLoader() override {
    // The person at the terminal is taken to answer "y"; the answer ends the line.
    pipeline::ShowBootLoaderQuestion();
    std::fputs("\n", stdout);
    return 0;
  }
  int CheckValidity(const frame::UpdateRequest& request, std::span<char> head_text, std::span<char> compat_list,
                    uint32_t* expected_crc) override {
    versions::VersionFilePaths paths{version_path_.c_str(), version_path_.c_str()};
    int valid = versions::CheckUpdateValid(request.ForceFlag, request.CheckFlag, request.UpdateType, head_text,
                                           compat_list, expected_crc, paths);
    if (decrypted_) {
      // The package was decrypted in place by an earlier pass: its marker is gone.
      versions::VersionContext& context = versions::TheVersionContext();
      std::memset(context.EncryptionMarker, 0, sizeof context.EncryptionMarker);
    }
    return valid;
  }
  bool HasPublicKey() override { return !key_path_.empty(); }
  int CheckPackage(const pipeline::PackageCheck& check) override {
    if (decrypted_) {
      // Decrypted in place: neither the CRC nor the digest of the head match any more.
      if (!check.skip_crc) return frame::kResultCrcFailed;
      return HasPublicKey() ? frame::kResultSignatureFailed : frame::kResultOk;
    }
    return pipeline::CheckPackageFile(check, HasPublicKey() ? key_path_.c_str() : nullptr);
  }

  int Shell(const std::string&) override { return 0; }
  int ExtractTool(const package::FileStruct&, const std::string&, const package::PieceFingerprints*) override {
    return 0;
  }
  int MakeFreshFolder(const std::string&) override { return 0; }
  int Relaunch(const pipeline::RelaunchRequest& relaunch) override {
    // The package's own update tool installs the group in a second pass, a process
    // of its own: what it reads of the package and the board is its own.
    std::vector<std::string> child = {"-local", std::string(kRehearsedDirectory) + "/"};
    for (const std::string& word : pipeline::SplitWords(relaunch.words)) child.push_back(word);
    child.push_back("-loop");
    const versions::VersionContext versions_context = versions::TheVersionContext();
    const uint32_t kept_count = package::KeptSubImageCount();
    const bool stopped = services_stopped_;
    const int child_result = Run(child);
    versions::TheVersionContext() = versions_context;
    package::KeptSubImageCount() = kept_count;
    services_stopped_ = stopped;
    // The first pass sees the relaunched tool's exit status.
    return frame::ExitStatusOf(child_result);
  }
  void ApplyLanguageSettings() override {}
  int ProvideTool() override { return 0; }
  pipeline::DecryptOutcome Decrypt(const std::string&, const package::FileStructTable&) override {
    decrypted_ = true;
    return pipeline::DecryptOutcome::kDone;
  }
  std::shared_ptr<const package::PieceFingerprints> FingerprintPackage(const std::string&) override { return nullptr; }
  int CopyCustomArchive(const package::FileStruct&, const std::string&) override { return 0; }
  int LoadCustomisation() override { return 0; }
  void StopGarbageCollection() override {}
  int RepairBootEnvironment() override { return 0; }
  int Write(const pipeline::ComponentWrite& w) override {
    PlannedWrite write;
    write.component = w.component;
    write.group = w.group;
    write.entry_name = std::string(package::EntryNameOf(w.entry));
    write.entry_index = w.entry_index;
    write.device = w.device != nullptr ? w.device : "";
    write.partition = w.partition;
    write.partition_size = w.partition_size;
    write.partition_offset = w.partition_offset;
    write.file_offset = w.entry.FileOffset;
    write.length = w.entry.FileLength;
    write.flash_offset = w.entry.FlashOffset;
    write.prompt = w.after_prompt;
    write.forcing_rule = w.forcing_rule;
    write.after_decryption = w.after_decryption;
    // The writer's decision, with the layout's sizes where the board asks its device.
    const frame::DeviceProfile& profile = frame::CurrentProfile();
    const flash::ImageWritePlan plan = flash::PlanImageWrite(
        profile,
        flash::WriteRequestOf(profile, flash::WriteSource::kPackageImage, write.device.c_str(),
                              static_cast<int32_t>(w.partition_size & 0xffffffffU), w.storage_kind, w.entry.FileOffset,
                              w.entry.FileLength, w.entry.FlashOffset),
        flash::ReadRootFacts(), flash::LandingSite{}, write.device.c_str());
    write.action = ActionName(plan.action);
    write.reason = plan.reason();
    write.writer = plan.writer;
    write.landing_device = plan.device;
    write.chip_address = plan.chip_address;
    write.read_back = ReadBackName(plan.read_back);
    verdict_->writes.push_back(write);
    // The writer fails a refused write before anything is erased.
    return plan.action == flash::WriteAction::kRefused ? -1 : 0;
  }

  void Finishing() override {}
  void WriteRecord(const char*) override {}
  void RemoveDownloadedPackage() override {}
  void Finished() override {}

 private:
  std::string package_path_;
  Verdict* verdict_;
  std::string version_path_;
  std::string key_path_;
  bool services_stopped_ = false;
  bool decrypted_ = false;  // the package file no longer holds the bytes its head describes
};

// Words are matched exactly, including case. "-local" and "-loop" are absent: RehearseUpdate and
// GroupSteps add them themselves, so a caller cannot pass them.
const std::vector<std::string>& RehearsedWords() {
  static const std::vector<std::string> kWords = {
      "uImage",  "program",     "program.img", "u-boot",      "u-boot.bin",   "uboot",    "config",       "config.img",
      "activex", "activex.img", "slaveuboot",  "slavekernel", "slaveprogram", "tvconfig", "tvconfig.img", "all",
      "-check",  "-c",          "-force",      "-f",          "-wait",        "-w"};
  return kWords;
}

}  // namespace

// Stops at the first unknown word and names it in `error`. An empty list passes, which
// RehearseUpdate later turns into "all".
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
  verdict->exit_status = frame::ExitStatusOf(result);
  return true;
}

}  // namespace pkgtool
